// A counted reference to an automation object (anything with AddRef and Release): releases it
// when it goes. Not itself thread-safe: one owner at a time, like any smart pointer.
#pragma once

#include <utility>

namespace quenlo {

template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes over one reference that the caller already holds.
  explicit ComPtr(T* adopted) : ptr_(adopted) {}
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_ != nullptr) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComPtr() { reset(); }

  void reset() {
    if (T* old = std::exchange(ptr_, nullptr); old != nullptr) old->Release();
  }
  // Gives up the reference without releasing it; the caller then owns it.
  [[nodiscard]] T* detach() { return std::exchange(ptr_, nullptr); }
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  // For an out-parameter that receives a new reference: releases the current one first.
  T** put() {
    reset();
    return &ptr_;
  }
  void** put_void() {
    reset();
    return reinterpret_cast<void**>(&ptr_);
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace quenlo
