// A value behind single-threaded borrow flags: any number of shared borrows at once, or one
// exclusive borrow. Borrows are RAII guards; a borrow that conflicts with a live one is a
// broken invariant of the calling code and throws InternalFault. Not thread-safe by design:
// a cell belongs to the connection's thread.
#pragma once

#include <cstdint>
#include <utility>

#include "base/result.h"

namespace mirelo {

template <class T>
class BorrowCell {
  public:
    // A shared borrow; copies are further shared borrows.
    class Ref {
      public:
        Ref(const Ref& other) : cell_(other.cell_) {
            if (cell_)
                ++cell_->state_;
        }
        Ref(Ref&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
        Ref& operator=(const Ref&) = delete;
        Ref& operator=(Ref&&) = delete;
        ~Ref() {
            if (cell_)
                --cell_->state_;
        }
        const T& operator*() const { return cell_->value_; }
        const T* operator->() const { return &cell_->value_; }

      private:
        friend class BorrowCell;
        explicit Ref(const BorrowCell* cell) : cell_(cell) { ++cell_->state_; }
        const BorrowCell* cell_;
    };

    // The exclusive borrow; move-only.
    class RefMut {
      public:
        RefMut(RefMut&& other) noexcept : cell_(std::exchange(other.cell_, nullptr)) {}
        RefMut(const RefMut&) = delete;
        RefMut& operator=(const RefMut&) = delete;
        RefMut& operator=(RefMut&&) = delete;
        ~RefMut() {
            if (cell_)
                cell_->state_ = 0;
        }
        T& operator*() const { return cell_->value_; }
        T* operator->() const { return &cell_->value_; }

      private:
        friend class BorrowCell;
        explicit RefMut(BorrowCell* cell) : cell_(cell) { cell_->state_ = kExclusive; }
        BorrowCell* cell_;
    };

    BorrowCell() = default;
    explicit BorrowCell(T value) : value_(std::move(value)) {}
    BorrowCell(const BorrowCell&) = delete;
    BorrowCell& operator=(const BorrowCell&) = delete;

    // requires: no exclusive borrow is live
    Ref borrow() const {
        if (state_ == kExclusive)
            throw InternalFault("shared borrow of a cell that is borrowed exclusively");
        return Ref(this);
    }
    // requires: no borrow is live
    RefMut borrow_mut() {
        if (state_ == kExclusive)
            throw InternalFault("exclusive borrow of a cell that is borrowed exclusively");
        if (state_ > 0)
            throw InternalFault("exclusive borrow of a cell that has shared borrows");
        return RefMut(this);
    }

    bool is_borrowed() const { return state_ != 0; }
    bool is_borrowed_mut() const { return state_ == kExclusive; }

  private:
    static constexpr int64_t kExclusive = -1;
    // > 0: that many shared borrows; kExclusive: one exclusive borrow.
    mutable int64_t state_ = 0;
    T value_{};
};

}  // namespace mirelo
