// Stands in for COM's reference counting, which every object of the Direct3D 11 layer follows.
//
// An object is made with one reference for its creator; add_ref and release may be called from
// any thread; the release that drops the last reference destroys the object. Ref<T> is the
// layer's own holder of one reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace korvalin::d3d11 {

class Unknown {
public:
    // Both return the count after the change, as the platform does (for tests and traces only).
    virtual uint32_t add_ref();
    virtual uint32_t release();

    Unknown(const Unknown&) = delete;
    Unknown& operator=(const Unknown&) = delete;

protected:
    Unknown() = default;
    virtual ~Unknown() = default;

private:
    std::atomic<uint32_t> references_{1};
};

// Holds one reference: adopt takes over the caller's, the constructor from a pointer adds one.
template <class T> class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : object_(object) {
        if (object_)
            object_->add_ref();
    }
    Ref(const Ref& other) : Ref(other.object_) {}
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ref() { reset(); }

    static Ref adopt(T* object) {
        Ref ref;
        ref.object_ = object;
        return ref;
    }
    void reset() {
        if (T* object = std::exchange(object_, nullptr))
            object->release();
    }
    // The address a creation call writes a new reference into; drops the old one first.
    T** put() {
        reset();
        return &object_;
    }
    // Hands the reference to the caller.
    T* detach() { return std::exchange(object_, nullptr); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// Writes a new reference to object into out (when out is not null).
template <class T> void hand_out(T* object, T** out) {
    if (!out)
        return;
    if (object)
        object->add_ref();
    *out = object;
}

} // namespace korvalin::d3d11
