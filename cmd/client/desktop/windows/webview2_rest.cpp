#include "cmd/client/desktop/windows/webview2_rest.h"

namespace vesk::client {

namespace {

// The answer to a suspension asks nothing of us: a view the runtime keeps awake is hidden all the
// same. One object for the life of the process, its reference count kept for the runtime's sake.
struct SuspendDone final : wv2::TrySuspendCompletedHandler {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, wv2::kTrySuspendCompletedHandlerIid) || IsEqualGUID(riid, IID_IUnknown)) {
      *out = static_cast<wv2::TrySuspendCompletedHandler*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT, BOOL) override { return S_OK; }
};

SuspendDone suspendDone;

// The view's later version, or null where the runtime does not offer it; the caller releases it.
template <class Version>
Version* versionOf(wv2::CoreWebView2* view, const GUID& iid) {
  void* out = nullptr;
  if (!view || FAILED(view->QueryInterface(iid, &out))) return nullptr;
  return static_cast<Version*>(out);
}

}  // namespace

void restView(wv2::CoreWebView2Controller* controller, wv2::CoreWebView2* view) {
  // The runtime suspends only a view that is not visible.
  if (controller) controller->put_IsVisible(FALSE);
  if (auto* v3 = versionOf<wv2::CoreWebView2_3>(view, wv2::kCoreWebView2_3Iid)) {
    v3->TrySuspend(&suspendDone);
    v3->Release();
  }
  if (auto* v19 = versionOf<wv2::CoreWebView2_19>(view, wv2::kCoreWebView2_19Iid)) {
    v19->put_MemoryUsageTargetLevel(wv2::kMemoryTargetLow);
    v19->Release();
  }
}

void wakeView(wv2::CoreWebView2Controller* controller, wv2::CoreWebView2* view) {
  if (auto* v19 = versionOf<wv2::CoreWebView2_19>(view, wv2::kCoreWebView2_19Iid)) {
    v19->put_MemoryUsageTargetLevel(wv2::kMemoryTargetNormal);
    v19->Release();
  }
  // Becoming visible resumes a suspended view too; asking first has the page running when it shows.
  if (auto* v3 = versionOf<wv2::CoreWebView2_3>(view, wv2::kCoreWebView2_3Iid)) {
    v3->Resume();
    v3->Release();
  }
  if (controller) controller->put_IsVisible(TRUE);
}

}  // namespace vesk::client
