#pragma once

#include "page/sync_home_page.h"

namespace qor {

// Counts one running routine of the page for as long as it lives; a
// coroutine holds one in its frame from its first line to its end.
class PageRoutine {
public:
    explicit PageRoutine(SyncHomePage* page) : _page(page) { ++_page->_routinesInFlight; }
    ~PageRoutine() { --_page->_routinesInFlight; }
    PageRoutine(const PageRoutine&) = delete;
    PageRoutine& operator=(const PageRoutine&) = delete;

private:
    SyncHomePage* _page;
};

} // namespace qor
