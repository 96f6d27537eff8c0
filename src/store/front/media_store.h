#pragma once
// The open spreadsheet's media as the screens see them through FrontStore::readMediaStats and
// FrontStore::setMediaState: its files' states and the figures of the synchronisation state page.
#include "store/async/binary_async_store.h"
