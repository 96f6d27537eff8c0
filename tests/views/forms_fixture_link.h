#pragma once
// The lists are tested on the same shop spreadsheet as the forms.
#include "../forms/forms_fixture.h"
