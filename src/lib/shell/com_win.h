#pragma once

// Windows only: plain COM for the web view, without wrl, which MinGW lacks.
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>

// A COM interface has no virtual destructor: its objects end through
// Release, which ends in a destructor of their own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace kestrone::shell::com {

// Sole owner of one reference to a COM object.
template <typename Interface>
class Ptr {
public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}
    // Takes over a reference that the caller already holds.
    static Ptr adopt(Interface* raw) {
        Ptr owned;
        owned.raw_ = raw;
        return owned;
    }
    // Adds a reference of its own.
    static Ptr share(Interface* raw) {
        if (raw) raw->AddRef();
        return adopt(raw);
    }
    Ptr(const Ptr& other) : raw_(other.raw_) {
        if (raw_) raw_->AddRef();
    }
    Ptr(Ptr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Ptr& operator=(Ptr other) noexcept {
        std::swap(raw_, other.raw_);
        return *this;
    }
    ~Ptr() { reset(); }

    Interface* get() const { return raw_; }
    Interface* operator->() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    void reset() {
        if (raw_) std::exchange(raw_, nullptr)->Release();
    }
    // For a call that hands out a reference: releases what is held first.
    Interface** put() {
        reset();
        return &raw_;
    }
    // Another interface of the same object; empty when the object has none
    // (a runtime older than the interface).
    template <typename Other>
    Ptr<Other> query(REFIID iid) const {
        Ptr<Other> other;
        if (raw_) raw_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
        return other;
    }

private:
    Interface* raw_ = nullptr;
};

// Sole owner of a string that a COM call allocated with CoTaskMemAlloc.
class TaskString {
public:
    TaskString() = default;
    TaskString(const TaskString&) = delete;
    TaskString& operator=(const TaskString&) = delete;
    ~TaskString() { ::CoTaskMemFree(text_); }
    LPWSTR* put() {
        ::CoTaskMemFree(std::exchange(text_, nullptr));
        return &text_;
    }
    std::wstring_view view() const { return text_ ? std::wstring_view(text_) : std::wstring_view(); }

private:
    LPWSTR text_ = nullptr;
};

// A copy of `text` that the receiver frees with CoTaskMemFree, as a COM
// property getter hands out strings.
inline HRESULT task_copy(std::wstring_view text, LPWSTR* out) {
    if (!out) return E_POINTER;
    *out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (!*out) return E_OUTOFMEMORY;
    text.copy(*out, text.size());
    (*out)[text.size()] = L'\0';
    return S_OK;
}

// Reference counting and IUnknown for an object of the interface Primary,
// which answers to the IIDs given: Primary's and those it extends, which
// share its pointer.
template <typename Primary, const IID&... iids>
class Object : public Primary {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || ((iid == iids) || ...)) {
            *out = static_cast<Primary*>(this);
            this->AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

protected:
    Object() = default;
    virtual ~Object() = default;

private:
    std::atomic<ULONG> references_{1};
};

template <typename Method>
struct InvokeSignature;
template <typename Handler, typename... Args>
struct InvokeSignature<HRESULT (STDMETHODCALLTYPE Handler::*)(Args...)> {
    using Function = std::function<HRESULT(Args...)>;
};

template <typename Handler, const IID& iid, typename Function>
class Callback;
template <typename Handler, const IID& iid, typename... Args>
class Callback<Handler, iid, std::function<HRESULT(Args...)>> final : public Object<Handler, iid> {
public:
    explicit Callback(std::function<HRESULT(Args...)> body) : body_(std::move(body)) {}
    // No exception crosses into the runtime.
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) noexcept override {
        try {
            return body_(args...);
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

private:
    std::function<HRESULT(Args...)> body_;
};

// A completion or event handler of the runtime's kind Handler, calling `body`.
template <typename Handler, const IID& iid, typename Body>
Ptr<Handler> callback(Body body) {
    using Function = typename InvokeSignature<decltype(&Handler::Invoke)>::Function;
    return Ptr<Handler>::adopt(new Callback<Handler, iid, Function>(Function(std::move(body))));
}

}  // namespace kestrone::shell::com

#pragma GCC diagnostic pop
