// The Desktop Manager on Windows: its COM server, reached with CoCreateInstance and called
// through interface layouts declared here by the positions the server fixes. HRESULTs pass
// through unchanged, so the client's error texts come out as Windows words them.
//
// The client's sink is handed to the server as a COM object of its own (ComChannelEvents)
// that forwards each call to the port's ChannelEvents and holds a reference to it for as long
// as the server holds the COM object.
#include <windows.h>

#include <ole2.h>

#include <atomic>
#include <cstring>
#include <string>

#include "blackberry/desktop_manager.h"

namespace kavlen {
namespace {

// The server's interfaces, method by method in their places after IUnknown's three.
struct DmPhoneChannel : IUnknown {
  // The two Unused entries hold places 1 and 2 so that GetPendingCount, ReadData and WriteData
  // fall at 3, 4 and 5. Calls go by place in the table, so removing or reordering an entry would
  // send them to the wrong server method.
  virtual HRESULT STDMETHODCALLTYPE Unused1() = 0;
  virtual HRESULT STDMETHODCALLTYPE Unused2() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPendingCount(ULONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadData(BYTE* destination, ULONG capacity, ULONG* read) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteData(const BYTE* source, LONG length) = 0;
};

struct DmPhoneEntry : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Unused1() = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenChannel(const wchar_t* name, IUnknown* sink,
                                                DmPhoneChannel** channel) = 0;
};

struct DmPhoneList : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(ULONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetItem(ULONG index, DmPhoneEntry** entry) = 0;
};

struct DmRoot : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPhoneList(DmPhoneList** list) = 0;
};

// The client's callback interface as the server calls it.
struct DmChannelEvents : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnPoll() = 0;
  virtual HRESULT STDMETHODCALLTYPE OnPasswordChallenge(ULONG attempts_remaining, BYTE* answer) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnDataReady() = 0;
  virtual HRESULT STDMETHODCALLTYPE OnChannelClosed() = 0;
};

GUID ToGuid(const Guid& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  std::memcpy(out.Data4, g.data4, sizeof out.Data4);
  return out;
}

Guid FromGuid(const GUID& g) {
  Guid out{g.Data1, g.Data2, g.Data3, {}};
  std::memcpy(out.data4, g.Data4, sizeof out.data4);
  return out;
}

// Owns one reference to a COM interface.
template <typename T>
class Ref {
 public:
  // Takes over a reference the caller already owns and does not call AddRef; a borrowed pointer
  // needs its own AddRef first.
  explicit Ref(T* p = nullptr) : p_(p) {}
  ~Ref() {
    if (p_) p_->Release();
  }
  // A copy would release the same single reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }
  // For calls that store a new reference through a pointer. It does not release a pointer already
  // held, so use it only on an empty Ref.
  T** out() { return &p_; }

 private:
  T* p_;
};

// Two counts meet here: the server counts references to this object, and this object holds exactly
// one reference to the port's sink from constructor to destructor.
class ComChannelEvents final : public DmChannelEvents {
 public:
  explicit ComChannelEvents(ChannelEvents* sink) : sink_(sink) { sink_->AddRef(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    Guid asked = FromGuid(iid);
    // Answers only for the event interface and IUnknown; any other identifier gets a null pointer
    // and E_NOINTERFACE.
    if (asked == kIidChannelEvents || asked == kIidUnknown) {
      *out = static_cast<DmChannelEvents*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the object, and references_ with it, may be gone by
    // the time it is returned.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE OnPoll() override { return sink_->OnPoll(); }
  HRESULT STDMETHODCALLTYPE OnPasswordChallenge(ULONG attempts_remaining, BYTE* answer) override {
    return sink_->OnPasswordChallenge(attempts_remaining, answer);
  }
  HRESULT STDMETHODCALLTYPE OnDataReady() override { return sink_->OnDataReady(); }
  HRESULT STDMETHODCALLTYPE OnChannelClosed() override { return sink_->OnChannelClosed(); }

 private:
  // Private, so that the object ends only through Release.
  ~ComChannelEvents() { sink_->Release(); }

  ChannelEvents* sink_;
  // Starts at 1 for the creator's own reference, and is atomic because the server may call from
  // several threads.
  std::atomic<ULONG> references_{1};
};

class WindowsChannel final : public PhoneChannel {
 public:
  explicit WindowsChannel(DmPhoneChannel* channel) : channel_(channel) {}
  HResult GetPendingCount(std::uint32_t* count) override {
    // ULONG and std::uint32_t are distinct types of equal width here, hence the local. Starting at
    // 0 gives the caller a defined count even if a failing call writes nothing.
    ULONG n = 0;
    HRESULT result = channel_.get()->GetPendingCount(&n);
    *count = n;
    return result;
  }
  HResult ReadData(std::uint8_t* destination, std::uint32_t capacity,
                   std::uint32_t* read) override {
    // With a capacity of 100, a reported count of 120 comes back as 100 and one of 40 as 40.
    ULONG n = 0;
    HRESULT result = channel_.get()->ReadData(destination, capacity, &n);
    // The server's count is trusted no further than the caller's buffer.
    *read = n > capacity ? capacity : n;
    return result;
  }
  HResult WriteData(const std::uint8_t* source, std::int32_t length) override {
    return channel_.get()->WriteData(source, length);
  }

 private:
  Ref<DmPhoneChannel> channel_;
};

class WindowsPhoneEntry final : public PhoneEntry {
 public:
  explicit WindowsPhoneEntry(DmPhoneEntry* entry) : entry_(entry) {}
  HResult OpenChannel(const char16_t* name, ChannelEvents* sink,
                      std::shared_ptr<PhoneChannel>* channel) override {
    channel->reset();
    if (!sink) return kResultPointer;
    // The new object starts with one reference, owned by this Ref. A server that keeps the sink
    // adds its own, making 2, and the return brings it back to 1. If the open fails and the server
    // kept none, the count reaches 0 here and the port's sink is released too.
    Ref<ComChannelEvents> events(new ComChannelEvents(sink));
    Ref<DmPhoneChannel> opened;
    // The cast holds because wchar_t is a 16-bit UTF-16 unit on Windows, as char16_t is.
    HRESULT result = entry_.get()->OpenChannel(reinterpret_cast<const wchar_t*>(name), events.get(),
                                               opened.out());
    if (SUCCEEDED(result) && opened.get()) {
      // Both `opened` and the WindowsChannel release one reference. Without this second one, the
      // return would drop the channel the caller has just been given.
      opened.get()->AddRef();
      *channel = std::make_shared<WindowsChannel>(opened.get());
    }
    return result;
  }

 private:
  Ref<DmPhoneEntry> entry_;
};

class WindowsPhoneList final : public PhoneList {
 public:
  explicit WindowsPhoneList(DmPhoneList* list) : list_(list) {}
  HResult GetCount(std::uint32_t* count) override {
    ULONG n = 0;
    HRESULT result = list_.get()->GetCount(&n);
    *count = n;
    return result;
  }
  HResult GetItem(std::uint32_t index, std::shared_ptr<PhoneEntry>* entry) override {
    entry->reset();
    DmPhoneEntry* item = nullptr;
    HRESULT result = list_.get()->GetItem(index, &item);
    // Tests the pointer and not the code, so a returned reference always gets an owner. The raw
    // pointer's one reference passes straight to the entry, so no AddRef is needed.
    if (item) *entry = std::make_shared<WindowsPhoneEntry>(item);
    return result;
  }

 private:
  Ref<DmPhoneList> list_;
};

class WindowsRoot final : public DesktopManagerRoot {
 public:
  explicit WindowsRoot(DmRoot* root) : root_(root) {}
  HResult GetPhoneList(std::shared_ptr<PhoneList>* list) override {
    list->reset();
    DmPhoneList* phones = nullptr;
    HRESULT result = root_.get()->GetPhoneList(&phones);
    if (phones) *list = std::make_shared<WindowsPhoneList>(phones);
    return result;
  }

 private:
  Ref<DmRoot> root_;
};

class WindowsDesktopManager final : public DesktopManager {
 public:
  // A thread already initialized this way gets S_FALSE, which is not negative and so counts as
  // success.
  HResult InitializeThread() override { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

  HResult CreateRoot(std::shared_ptr<DesktopManagerRoot>* root) override {
    root->reset();
    const GUID device_class = ToGuid(kDeviceObjectClass);
    const GUID root_interface = ToGuid(kIidDesktopManagerRoot);
    Ref<IUnknown> device;
    // All contexts: in-process, local and remote servers and handlers (0x17).
    HRESULT result = CoCreateInstance(device_class, nullptr, CLSCTX_ALL, IID_IUnknown,
                                      reinterpret_cast<void**>(device.out()));
    // Success without an object becomes E_POINTER, so a caller that sees success can rely on a
    // root being there.
    if (FAILED(result) || !device.get()) return FAILED(result) ? result : E_POINTER;
    // Puts the object into its running state before it is asked for the root interface.
    result = OleRun(device.get());
    if (FAILED(result)) return result;
    DmRoot* found = nullptr;
    // The root comes with a reference of its own, so it outlasts `device`, which is released on
    // return.
    result = device.get()->QueryInterface(root_interface, reinterpret_cast<void**>(&found));
    if (FAILED(result) || !found) return FAILED(result) ? result : E_POINTER;
    *root = std::make_shared<WindowsRoot>(found);
    return S_OK;
  }

  std::optional<std::string> SystemMessage(HResult result) const override {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, which
    // is why a pointer to the pointer is passed as a char*. IGNORE_INSERTS leaves marks such as %1
    // as they are, since no arguments are supplied.
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    if (length == 0 || !text) return std::nullopt;
    std::string message(text, length);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.pop_back();
    return message;
  }
};

// In-process server 1, handler 2, local server 4 and remote server 16 add up to 0x17; the build
// stops if the headers define the set differently.
static_assert(CLSCTX_ALL == 0x17);

}  // namespace

// The address is ignored: COM finds the server by its class identifier.
std::unique_ptr<DesktopManager> CreateDesktopManager(const std::string&) {
  return std::make_unique<WindowsDesktopManager>();
}

}  // namespace kavlen
