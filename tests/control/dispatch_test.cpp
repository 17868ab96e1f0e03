// The control through IDispatch: names to DISPIDs, every member by DISPID and by name with its
// converted arguments and results, the automation errors, and the three events at a sink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control/ErrorTable.h"
#include "control/QuenloCtrl.h"
#include "control/StartDownload.h"
#include "engine/DownloadJob.h"
#include "platform/automation/automation.h"
#include "quenlo/com_ptr.h"
#include "quenlo/quenlo.h"
#include "support/download_host.h"
#include "support/event_sink.h"
#include "support/http_server.h"
#include "support/registry_fixture.h"
#include "support/temp_dir.h"

namespace {

using quenlo::ComPtr;

// Arguments in call order; handed to Invoke reversed, as automation passes them.
class Args {
 public:
  Args() = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() {
    for (VARIANT& v : values_) platform::variant_clear(v);
  }
  Args& str(std::string_view text) { return add(platform::make_variant_bstr(text)); }
  Args& i4(std::int32_t n) { return add(platform::make_variant_i4(n)); }
  Args& boolean(bool b) { return add(platform::make_variant_bool(b)); }
  Args& empty() {
    VARIANT v;
    platform::variant_init(v);
    return add(v);
  }
  // Marks the last `ids.size()` arguments as named, with these DISPIDs, in call order.
  Args& named(std::vector<DISPID> ids) {
    named_ = std::move(ids);
    return *this;
  }

  DISPPARAMS* params() {
    // Named arguments first in rgvarg (in their given order), then the positional ones reversed.
    const std::size_t positional = values_.size() - named_.size();
    reversed_.clear();
    for (std::size_t i = 0; i < named_.size(); ++i) reversed_.push_back(values_[positional + i]);
    for (std::size_t i = positional; i-- > 0;) reversed_.push_back(values_[i]);
    params_ = DISPPARAMS{
        reversed_.empty() ? nullptr : reversed_.data(), named_.empty() ? nullptr : named_.data(),
        static_cast<std::uint32_t>(reversed_.size()), static_cast<std::uint32_t>(named_.size())};
    return &params_;
  }

 private:
  Args& add(VARIANT v) {
    values_.push_back(v);
    return *this;
  }
  std::vector<VARIANT> values_;
  std::vector<VARIANT> reversed_;  // shallow copies; values_ owns the strings
  std::vector<DISPID> named_;
  DISPPARAMS params_{};
};

struct Result {
  Result() { platform::variant_init(v); }
  ~Result() { platform::variant_clear(v); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  std::string text() const { return platform::bstr_to_string(v.bstrVal); }
  VARIANT v;
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ctrl_ = new CQuenloCtrl;
    ASSERT_EQ(ctrl_->QueryInterface(IID_IDispatch, disp_.put_void()), S_OK);
  }
  void TearDown() override {
    disp_.reset();
    ctrl_->Release();
    g_nErrorCode = ERR_SUCCESS;
  }

  DISPID Id(const char* name) {
    DISPID id = 0;
    EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK) << name;
    return id;
  }
  HRESULT Call(DISPID id, Args& args, Result* result = nullptr,
               std::uint16_t flags = DISPATCH_METHOD, std::uint32_t* arg_err = nullptr) {
    return disp_->Invoke(id, IID_NULL, 0, flags, args.params(), result ? &result->v : nullptr,
                         nullptr, arg_err);
  }
  HRESULT Put(DISPID id, Args& value) {
    value.named({DISPID_PROPERTYPUT});
    return Call(id, value, nullptr, DISPATCH_PROPERTYPUT);
  }

  support::ScopedRegistry registry_;
  CQuenloCtrl* ctrl_ = nullptr;
  ComPtr<IDispatch> disp_;
};

TEST_F(Dispatch, NamesMapToDispidsWithoutRegardToCase) {
  const struct {
    const char* name;
    DISPID id;
  } members[] = {{"UseProxy", 1},           {"startdownload", 2}, {"STOPDOWNLOAD", 3},
                 {"GetRealDownloadUrl", 5}, {"setProxyInfo", 6},  {"GetErrorCode", 7},
                 {"geterrordesc", 8},       {"GetErrorDetail", 9}};
  for (const auto& m : members) EXPECT_EQ(Id(m.name), m.id) << m.name;

  const char* start[] = {"StartDownload", "sPwd", "SURL", "sDest"};
  DISPID ids[4] = {};
  ASSERT_EQ(disp_->GetIDsOfNames(IID_NULL, start, 4, 0x409, ids), S_OK);
  EXPECT_EQ(std::vector<DISPID>(ids, ids + 4), (std::vector<DISPID>{2, 3, 0, 1}));
}

TEST_F(Dispatch, UnknownNamesAndInterfacesAreRefused) {
  const char* unknown[] = {"Download", "sUrl"};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, unknown, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);

  const char* bad_param[] = {"GetErrorDesc", "nCode"};
  EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, bad_param, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 8);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);

  const char* trailing[] = {"GetErrorCode "};
  EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, trailing, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(disp_->GetIDsOfNames(quenlo::kDispatchIid, trailing, 1, 0, ids),
            DISP_E_UNKNOWNINTERFACE);

  Args none;
  EXPECT_EQ(Call(4, none), DISP_E_MEMBERNOTFOUND) << "DISPID 4 is not used";
  EXPECT_EQ(Call(99, none), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(disp_->Invoke(7, quenlo::kDispatchIid, 0, DISPATCH_METHOD, none.params(), nullptr,
                          nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

TEST_F(Dispatch, GetErrorDescByNameReturnsACallerOwnedString) {
  const struct {
    std::int32_t code;
    const char* text;
  } cases[] = {{7, "Connection timed out"},
               {0, "Success"},
               {8, "Error code that does not exist"},
               {-1, "Error code that does not exist"}};
  for (const auto& c : cases) {
    Args args;
    args.i4(c.code);
    Result result;
    ASSERT_EQ(Call(Id("GetErrorDesc"), args, &result), S_OK);
    ASSERT_EQ(result.v.vt, VT_BSTR);
    EXPECT_EQ(result.text(), c.text);
  }
  // The argument is converted to a 32-bit integer; a result nobody wants is not leaked.
  Args text_code;
  text_code.str("7");
  Result result;
  ASSERT_EQ(Call(quenlo::kDispGetErrorDesc, text_code, &result), S_OK);
  EXPECT_EQ(result.text(), "Connection timed out");
  EXPECT_EQ(Call(quenlo::kDispGetErrorDesc, text_code, nullptr), S_OK);
  // Scripting hosts call methods with the property-get flag too.
  EXPECT_EQ(
      Call(quenlo::kDispGetErrorDesc, text_code, nullptr, DISPATCH_METHOD | DISPATCH_PROPERTYGET),
      S_OK);
}

TEST_F(Dispatch, GetErrorCodeReturnsTheOutcomeVariable) {
  Args none;
  Result result;
  ASSERT_EQ(Call(Id("GetErrorCode"), none, &result), S_OK);
  EXPECT_EQ(result.v.vt, VT_I4);
  EXPECT_EQ(result.v.lVal, 0);
  g_nErrorCode = ERR_FILE_OPEN;
  ASSERT_EQ(Call(quenlo::kDispGetErrorCode, none, &result), S_OK);
  EXPECT_EQ(result.v.lVal, 5);
}

TEST_F(Dispatch, GetErrorDetailReturnsTheLastOutcomesDetail) {
  Args none;
  Result result;
  SetOutcome(ERR_FILE_CREATE, "cannot create /no/such/dir/f: No such file or directory");
  ASSERT_EQ(Call(Id("GetErrorDetail"), none, &result), S_OK);
  EXPECT_EQ(result.v.vt, VT_BSTR);
  EXPECT_EQ(result.text(), "cannot create /no/such/dir/f: No such file or directory");
  Result code;
  ASSERT_EQ(Call(quenlo::kDispGetErrorCode, none, &code), S_OK);
  EXPECT_EQ(code.v.lVal, ERR_FILE_CREATE) << "written together";
  SetOutcome(ERR_SUCCESS, "");
  Result cleared;
  ASSERT_EQ(Call(quenlo::kDispGetErrorDetail, none, &cleared), S_OK);
  EXPECT_EQ(cleared.v.vt, VT_BSTR);
  EXPECT_EQ(cleared.text(), "");
}

TEST_F(Dispatch, UseProxyPropertyGetAndPut) {
  const DISPID id = Id("useproxy");
  Args none;
  Result result;
  ASSERT_EQ(Call(id, none, &result, DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(result.v.vt, VT_BOOL);
  EXPECT_EQ(result.v.boolVal, VARIANT_FALSE);

  Args on;
  on.boolean(true);
  ASSERT_EQ(Put(id, on), S_OK);
  EXPECT_EQ(ctrl_->m_bUseProxy, TRUE);
  EXPECT_TRUE(ctrl_->IsModified());
  ASSERT_EQ(Call(id, none, &result, DISPATCH_METHOD | DISPATCH_PROPERTYGET), S_OK);
  EXPECT_EQ(result.v.boolVal, VARIANT_TRUE);

  Args off;
  off.i4(0);
  ASSERT_EQ(Put(id, off), S_OK);
  EXPECT_EQ(ctrl_->GetUseProxy(), FALSE);

  // A put that is not a proper put changes nothing.
  Args unnamed;
  unnamed.boolean(true);
  EXPECT_EQ(Call(id, unnamed, nullptr, DISPATCH_PROPERTYPUT), DISP_E_PARAMNOTFOUND);
  Args two;
  two.boolean(true).boolean(true).named({DISPID_PROPERTYPUT, 0});
  EXPECT_EQ(Call(id, two, nullptr, DISPATCH_PROPERTYPUT), DISP_E_BADPARAMCOUNT);
  Args text;
  text.str("yes");
  std::uint32_t arg_err = 99;
  text.named({DISPID_PROPERTYPUT});
  EXPECT_EQ(Call(id, text, nullptr, DISPATCH_PROPERTYPUT, &arg_err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 0u);
  Args extra;
  extra.i4(1);
  EXPECT_EQ(Call(id, extra, &result, DISPATCH_PROPERTYGET), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(ctrl_->GetUseProxy(), FALSE);
}

TEST_F(Dispatch, SetProxyInfoStoresPositionalAndNamedArguments) {
  Args args;
  args.str("proxy.local").i4(3128);
  ASSERT_EQ(Call(Id("SetProxyInfo"), args), S_OK);
  EXPECT_EQ(ctrl_->m_strProxyHost, "proxy.local");
  EXPECT_EQ(ctrl_->m_nProxyPort, 3128);

  Args named;
  named.i4(8080).str("10.0.0.1").named({1, 0});  // nPort, sHost by name
  ASSERT_EQ(Call(quenlo::kDispSetProxyInfo, named), S_OK);
  EXPECT_EQ(ctrl_->m_strProxyHost, "10.0.0.1");
  EXPECT_EQ(ctrl_->m_nProxyPort, 8080);

  Args empty_host;
  empty_host.str("").str("0");  // a numeric string converts to the port
  ASSERT_EQ(Call(quenlo::kDispSetProxyInfo, empty_host), S_OK);
  EXPECT_EQ(ctrl_->m_strProxyHost, "");
  EXPECT_EQ(ctrl_->m_nProxyPort, 0);
}

TEST_F(Dispatch, SetChecksumByNameKeepsAnyValueAsGiven) {
  // An extension method never raises: a value it cannot use fails the next start instead.
  for (const std::string& text :
       {"sha256=" + std::string(64, 'a'), "sha256=" + std::string(63, 'a'),
        std::string("crc32=00000000"), std::string("")}) {
    SCOPED_TRACE(text);
    Args args;
    args.str(text);
    EXPECT_EQ(Call(Id("SetChecksum"), args), S_OK);
    EXPECT_EQ(ctrl_->m_strChecksum, text);
  }
}

TEST_F(Dispatch, GetRealDownloadUrlByNameFollowsTheRedirect) {
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  server.route("/old", support::Reply::redirect(302, server.url("/file.bin")));
  server.route("/file.bin", support::Reply::ok(support::pattern_bytes(1234)));
  Args args;
  args.str(server.url("/old")).str("user").str("secret");
  Result result;
  ASSERT_EQ(Call(Id("GetRealDownloadUrl"), args, &result), S_OK);
  ASSERT_EQ(result.v.vt, VT_BSTR);
  EXPECT_EQ(result.text(), server.url("/file.bin"));
  EXPECT_EQ(server.request_count("/old"), 1u);
}

TEST(DispatchDownload, StartDownloadByNameFetchesTheFileToItsDestination) {
  support::ScopedRegistry registry;
  support::TempDir dir;
  support::HttpServer server;
  ASSERT_TRUE(server.ok());
  const std::string data = support::pattern_bytes(200000);
  server.route("/file.bin", support::Reply::ok(data));
  support::DownloadHost host;
  ComPtr<IDispatch> disp;
  ASSERT_EQ(host.control().QueryInterface(IID_IDispatch, disp.put_void()), S_OK);

  const char* name = "startDOWNLOAD";
  DISPID id = 0;
  ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  Args args;
  args.str(server.url("/file.bin")).str(dir.file("out.bin")).str("").str("");
  ASSERT_EQ(
      disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, args.params(), nullptr, nullptr, nullptr),
      S_OK);
  const std::shared_ptr<CDownloadJob> job = g_pJob;
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(host.count(quenlo::kEventDownloadStarted), 1) << "fired before StartDownload returned";
  ASSERT_TRUE(host.wait_finished());
  EXPECT_TRUE(host.finished_ok());
  EXPECT_TRUE(job->WaitForThreads(60000));
  EXPECT_EQ(support::read_file(dir.file("out.bin")), data);
}

TEST_F(Dispatch, WrongArgumentsGiveAutomationErrorsBeforeAnyCall) {
  const struct {
    const char* what;
    DISPID id;
    std::function<void(Args&)> fill;
    std::uint16_t flags;
    HRESULT expected;
    std::int64_t arg_err;  // -1: not set
  } cases[] = {
      {"StartDownload with three", 2, [](Args& a) { a.str("u").str("d").str("x"); },
       DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, -1},
      {"StartDownload with a non-string third", 2,
       [](Args& a) { a.str("u").str("d").empty().str("p"); }, DISPATCH_METHOD, DISP_E_TYPEMISMATCH,
       1},
      {"StopDownload with one", 3, [](Args& a) { a.i4(1); }, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT,
       -1},
      {"GetErrorDesc with none", 8, [](Args&) {}, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT, -1},
      {"GetErrorDesc with a word", 8, [](Args& a) { a.str("seven"); }, DISPATCH_METHOD,
       DISP_E_TYPEMISMATCH, 0},
      {"SetProxyInfo with a bad port", 6, [](Args& a) { a.str("h").str("80x"); }, DISPATCH_METHOD,
       DISP_E_TYPEMISMATCH, 0},
      {"named index past the parameters", 6, [](Args& a) { a.str("h").i4(1).named({5}); },
       DISPATCH_METHOD, DISP_E_PARAMNOTFOUND, 0},
      {"named twice", 6, [](Args& a) { a.str("h").i4(1).named({0}); }, DISPATCH_METHOD,
       DISP_E_PARAMNOTFOUND, 0},
      {"put on a method", 7, [](Args& a) { a.i4(1).named({DISPID_PROPERTYPUT}); },
       DISPATCH_PROPERTYPUT, DISP_E_MEMBERNOTFOUND, -1},
  };
  for (const auto& c : cases) {
    Args args;
    c.fill(args);
    Result result;
    std::uint32_t arg_err = 12345;
    EXPECT_EQ(Call(c.id, args, &result, c.flags, &arg_err), c.expected) << c.what;
    EXPECT_EQ(result.v.vt, VT_EMPTY) << c.what;
    EXPECT_EQ(arg_err, c.arg_err < 0 ? 12345u : static_cast<std::uint32_t>(c.arg_err)) << c.what;
  }
  EXPECT_EQ(ctrl_->m_strProxyHost, "") << "no failed call reached SetProxyInfo";

  // More named arguments than arguments.
  VARIANT one = platform::make_variant_i4(1);
  DISPID names[2] = {0, 1};
  DISPPARAMS odd{&one, names, 1, 2};
  EXPECT_EQ(disp_->Invoke(8, IID_NULL, 0, DISPATCH_METHOD, &odd, nullptr, nullptr, nullptr),
            E_INVALIDARG);
}

TEST_F(Dispatch, StopDownloadByNameWithoutADownload) {
  Args none;
  Result result;
  EXPECT_EQ(Call(Id("StopDownload"), none, &result), S_OK);
  EXPECT_EQ(result.v.vt, VT_EMPTY);
}

class Events : public Dispatch {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    ASSERT_EQ(ctrl_->QueryInterface(IID_IEventSource, source_.put_void()), S_OK);
    ASSERT_EQ(source_->Advise(sink_.get(), &cookie_), S_OK);
  }
  void TearDown() override {
    source_.reset();
    Dispatch::TearDown();
  }
  ComPtr<IEventSource> source_;
  ComPtr<support::EventSink> sink_ = support::EventSink::create();
  std::uint32_t cookie_ = 0;
};

TEST_F(Events, EachEventArrivesWithItsDispidAndTypedArguments) {
  ctrl_->FireDownloadStarted();
  ctrl_->FireDownloadProgress(1024, 4096);
  ctrl_->FireDownloadFinished(TRUE);
  ctrl_->FireDownloadFinished(FALSE);
  ctrl_->FireDownloadState("connecting to 127.0.0.1:8080");
  ctrl_->FireDownloadProgress64(4294967296 + 7, 4294979641);

  const auto events = sink_->events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].dispid, quenlo::kEventDownloadStarted);
  EXPECT_TRUE(events[0].args.empty());
  EXPECT_EQ(events[1].dispid, quenlo::kEventDownloadProgress);
  EXPECT_EQ(events[1].types, (std::vector<VARTYPE>{VT_I4, VT_I4}));
  EXPECT_EQ(events[1].args, (std::vector<support::EventArg>{1024, 4096}));
  EXPECT_EQ(events[2].dispid, quenlo::kEventDownloadFinished);
  EXPECT_EQ(events[2].types, (std::vector<VARTYPE>{VT_BOOL}));
  EXPECT_EQ(events[2].args, (std::vector<support::EventArg>{true}));
  EXPECT_EQ(events[3].args, (std::vector<support::EventArg>{false}));
  EXPECT_EQ(events[4].dispid, quenlo::kEventDownloadState);
  EXPECT_EQ(events[4].types, (std::vector<VARTYPE>{VT_BSTR}));
  EXPECT_EQ(events[4].args, (std::vector<support::EventArg>{"connecting to 127.0.0.1:8080"}));
  EXPECT_EQ(events[5].dispid, quenlo::kEventDownloadProgress64);
  EXPECT_EQ(events[5].types, (std::vector<VARTYPE>{VT_I8, VT_I8}));
  EXPECT_EQ(events[5].args,
            (std::vector<support::EventArg>{std::int64_t{4294967303}, std::int64_t{4294979641}}));
  for (const auto& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id());
}

TEST_F(Events, EventsFiredOnAnotherThreadReachTheSinkThere) {
  std::thread::id firing;
  std::thread worker([&] {
    firing = std::this_thread::get_id();
    for (int i = 1; i <= 50; ++i) ctrl_->FireDownloadProgress(i, 50);
    ctrl_->FireDownloadFinished(TRUE);
  });
  support::RecordedEvent finished;
  ASSERT_TRUE(sink_->wait_for(quenlo::kEventDownloadFinished, std::chrono::seconds(10), &finished));
  worker.join();
  EXPECT_EQ(finished.thread, firing);
  support::RecordedEvent last;
  ASSERT_TRUE(sink_->wait_for(quenlo::kEventDownloadProgress, std::chrono::seconds(1), &last, 50));
  EXPECT_EQ(last.args, (std::vector<support::EventArg>{50, 50}));
  EXPECT_FALSE(
      sink_->wait_for(quenlo::kEventDownloadProgress, std::chrono::milliseconds(1), nullptr, 51));
}

TEST_F(Events, UnadvisedSinkHearsNothingMore) {
  ctrl_->FireDownloadStarted();
  ASSERT_EQ(source_->Unadvise(cookie_), S_OK);
  EXPECT_EQ(source_->Unadvise(cookie_), CONNECT_E_NOCONNECTION);
  ctrl_->FireDownloadStarted();
  EXPECT_EQ(sink_->count(quenlo::kEventDownloadStarted), 1u);
}

}  // namespace
