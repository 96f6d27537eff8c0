#pragma once
// The open spreadsheet's media store as the screens reach it through
// FrontStore::getBinaryAsyncStore: its files' states and the figures of the synchronisation
// state page.
#include "store/async/binary_async_store.h"
