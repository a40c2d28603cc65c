// The WebView2 SDK as MinGW-w64 compiles it: an object of ours that implements
// one of its interfaces, asked for interfaces the way the window's code asks
// (IID_PPV_ARGS), and the IIDs that __uuidof finds matching the SDK's own.
#include <gtest/gtest.h>
#include <webview2_sdk.h>

#include <atomic>

namespace {

// Implements the one event-handler interface and counts references atomically so the tests can
// watch QueryInterface add exactly one reference on success and none on failure; Release only
// decrements and never deletes, since the test keeps the object on the stack.
class ResourceRequestHandler final : public ICoreWebView2WebResourceRequestedEventHandler {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        // A null out-pointer is rejected before anything is written or counted.
        if (object == nullptr) return E_POINTER;
        // Only IUnknown and the handler's own IID are answered; the static_cast yields the handler
        // base pointer, which the first test expects to equal the object's address.
        if (iid == IID_IUnknown || iid == IID_ICoreWebView2WebResourceRequestedEventHandler) {
            *object = static_cast<ICoreWebView2WebResourceRequestedEventHandler*>(this);
            // A successful query hands the caller a reference of its own, so the count goes from 1
            // to 2.
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }
    HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*) override {
        return S_OK;
    }

    ULONG references() const { return references_; }

private:
    // Starts at 1 for the reference held by whoever created the object.
    std::atomic<ULONG> references_{1};
};

TEST(WebView2Sdk, QueryInterfaceThroughIidPpvArgs) {
    ResourceRequestHandler handler;
    IUnknown* unknown = &handler;

    ICoreWebView2WebResourceRequestedEventHandler* same = nullptr;
    // IID_PPV_ARGS takes the IID from the pointer's type, so this asks for the handler interface.
    ASSERT_EQ(unknown->QueryInterface(IID_PPV_ARGS(&same)), S_OK);
    EXPECT_EQ(same, &handler);
    EXPECT_EQ(handler.references(), 2u);
    // Drops the count back to 1 before the failing query, which must leave it at 1.
    same->Release();

    ICoreWebView2* web_view = nullptr;
    EXPECT_EQ(unknown->QueryInterface(IID_PPV_ARGS(&web_view)), E_NOINTERFACE);
    EXPECT_EQ(web_view, nullptr);
    EXPECT_EQ(handler.references(), 1u);
}

TEST(WebView2Sdk, UuidofIsTheSdksIid) {
    struct Case {
        const char* name;
        const IID& from_uuidof;
        const IID& from_sdk;
    };
    const Case cases[] = {
        {"ICoreWebView2", __uuidof(ICoreWebView2), IID_ICoreWebView2},
        {"ICoreWebView2_22", __uuidof(ICoreWebView2_22), IID_ICoreWebView2_22},
        {"ICoreWebView2Controller", __uuidof(ICoreWebView2Controller), IID_ICoreWebView2Controller},
        {"ICoreWebView2Settings3", __uuidof(ICoreWebView2Settings3), IID_ICoreWebView2Settings3},
        {"ICoreWebView2Frame7", __uuidof(ICoreWebView2Frame7), IID_ICoreWebView2Frame7},
        {"ICoreWebView2EnvironmentOptions4", __uuidof(ICoreWebView2EnvironmentOptions4),
         IID_ICoreWebView2EnvironmentOptions4},
        {"ICoreWebView2CustomSchemeRegistration", __uuidof(ICoreWebView2CustomSchemeRegistration),
         IID_ICoreWebView2CustomSchemeRegistration},
        {"ICoreWebView2WebMessageReceivedEventArgs", __uuidof(ICoreWebView2WebMessageReceivedEventArgs),
         IID_ICoreWebView2WebMessageReceivedEventArgs},
        {"ICoreWebView2Certificate", __uuidof(ICoreWebView2Certificate), IID_ICoreWebView2Certificate},
    };
    // Each pair is compared by value, and the name labels whichever one differs.
    for (const Case& c : cases) EXPECT_TRUE(IsEqualIID(c.from_uuidof, c.from_sdk)) << c.name;
    // Checks that __uuidof tells distinct interfaces apart rather than giving every type one IID.
    EXPECT_FALSE(IsEqualIID(__uuidof(ICoreWebView2), __uuidof(ICoreWebView2_22)));
}

}  // namespace
