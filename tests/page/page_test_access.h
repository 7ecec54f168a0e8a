#pragma once

#include "page/sync_home_page.h"

#include <memory>

namespace qor {

// The tests' seam into the page: its state, to arrange a case and check
// its outcome, while the application reaches it only through PageView and
// the intent methods.
struct PageTestAccess {
    static HomePageState& state(SyncHomePage& page) { return page; }
};

inline HomePageState& state(SyncHomePage& page) {
    return PageTestAccess::state(page);
}
inline HomePageState& state(SyncHomePage* page) {
    return PageTestAccess::state(*page);
}
inline HomePageState& state(const std::unique_ptr<SyncHomePage>& page) {
    return PageTestAccess::state(*page);
}

} // namespace qor
