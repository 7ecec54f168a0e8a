// The firm table's width rule: its columns take 1320 while there is at most
// that much room, otherwise the room plus 40, so that the vertical and the
// lower horizontal bar both always have a thumb.
#include "screen_fixture.h"
#include "ui/firm_table.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QTableWidget>
#include <gtest/gtest.h>

using namespace qortest;

namespace {

struct WidthCase {
    int available;
    int width;
};

class FirmTableWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(FirmTableWidth, FollowsTheRule) {
    EXPECT_EQ(qor::FirmTable::contentWidth(GetParam().available), GetParam().width);
}

INSTANTIATE_TEST_SUITE_P(Rule, FirmTableWidth,
                         ::testing::Values(WidthCase{400, 1320}, WidthCase{1320, 1320}, WidthCase{1321, 1361},
                                           WidthCase{2000, 2040}));

TEST(FirmTableWidthOnScreen, ColumnsFillTheRuleAndTheLowerBarAlwaysHasRoom) {
    if (qEnvironmentVariableIsSet("QOR_WINE")) {
        GTEST_SKIP() << "under Wine the offscreen platform has no fonts, and the columns' least widths "
                        "exceed the rule";
    }
    for (const int windowWidth : {900, 1900}) {
        ScreenFixture f;
        f.window->resize(windowWidth, 720);
        QCoreApplication::processEvents();
        QTableWidget* table = f.window->firmTable()->table();
        const int viewport = table->viewport()->width();
        EXPECT_EQ(table->horizontalHeader()->length(), qor::FirmTable::contentWidth(viewport)) << windowWidth;
        EXPECT_GT(f.window->firmTable()->lowerScrollBar()->maximum(), 0) << windowWidth;
    }
}

} // namespace
