/*
 * Checks the borrow rules that BorrowCell enforces at run time: shared borrows may overlap, an
 * exclusive one tolerates no other, and a refused request throws InternalFault. A borrow lasts as
 * long as its guard object, so the inner blocks decide when one ends.
 */
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/borrow_cell.h"

namespace mirelo {
namespace {

TEST(BorrowCell, SharedBorrowsCoexistAndBlockExclusiveUntilAllEnd) {
    BorrowCell<std::string> cell(std::string("a"));
    {
        auto r1 = cell.borrow();
        auto r2 = r1;  // a copy is another shared borrow
        EXPECT_EQ(*r1, "a");
        EXPECT_EQ(r2->size(), 1u);
        EXPECT_THROW((void)cell.borrow_mut(), InternalFault);
        {
            // The borrow now ends with `moved`; r1 must not give it back a second time.
            auto moved = std::move(r1);  // moving does not release
            EXPECT_THROW((void)cell.borrow_mut(), InternalFault);
        }
        EXPECT_THROW((void)cell.borrow_mut(), InternalFault);  // r2 still live
    }
    EXPECT_FALSE(cell.is_borrowed());
    {
        auto w = cell.borrow_mut();
        *w += "b";
        EXPECT_TRUE(cell.is_borrowed_mut());
    }
    EXPECT_EQ(*cell.borrow(), "ab");
}

TEST(BorrowCell, ExclusiveBorrowRefusesEveryOtherBorrow) {
    BorrowCell<int> cell(1);
    {
        auto w = cell.borrow_mut();
        EXPECT_THROW((void)cell.borrow(), InternalFault);
        EXPECT_THROW((void)cell.borrow_mut(), InternalFault);
        // The exclusive right travels with the guard, so the cell stays closed although `w` has
        // been given up.
        auto moved = std::move(w);
        *moved = 2;
        EXPECT_THROW((void)cell.borrow(), InternalFault);
    }
    // A refused borrow leaves no trace.
    EXPECT_FALSE(cell.is_borrowed());
    EXPECT_EQ(*cell.borrow(), 2);
    auto r = cell.borrow();
    EXPECT_THROW((void)cell.borrow_mut(), InternalFault);
    EXPECT_EQ(*r, 2);
}

}  // namespace
}  // namespace mirelo
