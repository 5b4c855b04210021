// Downloads and uploads over real HTTPS against the stand-in storage server on loopback, whose
// certificate comes from a throw-away authority that only these tests trust.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "cloud_transfer/download.h"
#include "cloud_transfer/rules.h"
#include "cloud_transfer/upload.h"
#include "dataio/sha256.h"
#include "storage_server.h"

namespace gw {
namespace {

namespace fs = std::filesystem;
using cloud_transfer::DownloadRequest;
using storage::RecordedRequest;

constexpr const char* kToken = "Bearer s3cr3t-token";

std::string read_file(const fs::path& path) {
  std::ostringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

std::string sha256_hex(const std::string& bytes) {
  dataio::Sha256 sha;
  sha.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return sha.finish_hex();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> header_names(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(upper(name));
  return names;
}

std::optional<std::string> header(const RecordedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (upper(n) == upper(std::string(name))) return v;
  return std::nullopt;
}

class TransfersTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/gw-transfers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = new fs::path(pattern);
    const std::string certs = (*home_ / "certs").string();
    ASSERT_EQ(std::system((std::string(GW_MAKE_TEST_CERTS) + " " + certs).c_str()), 0);
    fs::create_directories(*home_ / "root");
    song_ = new std::string(random_bytes(300000, 1));
    std::ofstream(*home_ / "root/a.mp3", std::ios::binary) << *song_;
    server_ = new storage::StorageServer({.cert_file = *home_ / "certs/server.pem",
                                          .key_file = *home_ / "certs/server.key",
                                          .root = *home_ / "root",
                                          .token = kToken});
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*home_);
    delete home_;
    delete song_;
  }

  void SetUp() override {
    server_->clear_requests();
    library_ = *home_ / ("library-" + std::to_string(++round_));
    settings_.extra_roots_pem = read_file(*home_ / "certs/ca.pem");
    settings_.stall_time = std::chrono::seconds(2);
  }

  static std::string https(const std::string& path, std::uint16_t port = 0) {
    return "https://127.0.0.1:" + std::to_string(port ? port : server_->https_port()) + path;
  }

  Result<std::string> download(DownloadRequest request) {
    if (request.folder.empty()) request.folder = library_.string();
    if (request.file_name.empty()) request.file_name = "a.mp3";
    auto r = runtime_.block_on(cloud_transfer::download_audio_to_folder(std::move(request), settings_));
    if (!r.ok()) return err(r.error_text());
    return std::move(r).value();
  }

  std::vector<std::string> library_files() const {
    std::vector<std::string> names;
    if (fs::exists(library_))
      for (const auto& e : fs::directory_iterator(library_)) names.push_back(e.path().filename().string());
    return names;
  }

  static fs::path* home_;
  static std::string* song_;
  static storage::StorageServer* server_;
  static int round_;
  fs::path library_;
  cloud_transfer::TransferSettings settings_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

fs::path* TransfersTest::home_ = nullptr;
std::string* TransfersTest::song_ = nullptr;
storage::StorageServer* TransfersTest::server_ = nullptr;
int TransfersTest::round_ = 0;

TEST_F(TransfersTest, DownloadFollowsRedirectsAndChecksTheDigest) {
  const std::string checksum = upper(sha256_hex(*song_));
  const std::string paths[] = {
      "/a.mp3",
      "/redirect/rel/2/a.mp3",
      "/redirect/abs301/1/a.mp3",
      "/redirect/cross307/1/a.mp3",
      "/redirect/host308/1/a.mp3",
      "/redirect/rel304/1/a.mp3",
      "/redirect/rel/5/a.mp3",  // five redirects are still followed
      "/chunked/a.mp3",
      "/slow/65536/5/a.mp3",
      "/unsized/1/a.mp3",  // a body that ends with its connection
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    SetUp();
    auto r = download({.url = https(path), .checksum = checksum});
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, (library_ / "a.mp3").string());
    EXPECT_EQ(read_file(*r), *song_);
    EXPECT_EQ(library_files(), std::vector<std::string>{"a.mp3"});  // no temporary file left
  }

  // From a plain http storage on this machine on to https; and an empty 204 body under the empty digest.
  SetUp();
  const std::string http_link = "http://127.0.0.1:" + std::to_string(server_->http_port()) + "/redirect/home/1/a.mp3";
  EXPECT_TRUE(download({.url = http_link, .checksum = checksum}).ok());
  SetUp();
  auto empty = download({.url = https("/status/204"), .file_name = "silence.wav", .checksum = sha256_hex("")});
  ASSERT_TRUE(empty.ok()) << empty.error_text();
  EXPECT_EQ(fs::file_size(*empty), 0u);

  // Bytes are stored as sent: a body labelled gzip is not decoded, and the digest covers it as it is.
  SetUp();
  auto encoded = download({.url = https("/encoded/a.mp3"), .checksum = checksum});
  ASSERT_TRUE(encoded.ok()) << encoded.error_text();
  EXPECT_EQ(read_file(*encoded), *song_);
}

TEST_F(TransfersTest, FailedDownloadsLeaveNoFile) {
  const std::string checksum = sha256_hex(*song_);
  const std::string https_port = std::to_string(server_->https_port());
  struct Case {
    std::string path;
    std::string checksum;
    std::string text;  // empty: the HTTP client's own description, which must not be one of ours
  };
  const Case cases[] = {
      {"/a.mp3", std::string(64, '0'), "контрольная сумма a.mp3 не совпала"},
      {"/a.mp3", "not hex", "контрольная сумма a.mp3 не совпала"},
      {"/truncate/100000/a.mp3", checksum, ""},
      {"/truncate/0/a.mp3", "", ""},
      {"/stall/1000/a.mp3", "", ""},
      {"/redirect/rel/6/a.mp3", checksum, std::string(cloud_transfer::kTooManyRedirects)},
      {"/loop", "", std::string(cloud_transfer::kTooManyRedirects)},
      {"/status/404", "", "облако отказало: 404 Not Found"},
      {"/status/599", "", "облако отказало: 599 <unknown status code>"},
      {"/status/304", "", std::string(cloud_transfer::kRedirectWithoutAddress)},
      {"/to/302?%C3%A9", "", std::string(cloud_transfer::kRedirectWithoutAddress)},
      {"/to/302?https%3A%2F%2F", "", std::string(cloud_transfer::kBadRedirect)},
      {"/to/302?" + percent_encode("https://user:pw@127.0.0.1:" + https_port + "/a.mp3"), "",
       std::string(cloud_transfer::kUnsafeRedirect)},
      {"/redirect/http/1/a.mp3", "", std::string(cloud_transfer::kUnsafeRedirect)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SetUp();
    auto r = download({.url = https(c.path), .checksum = c.checksum});
    ASSERT_FALSE(r.ok());
    if (c.text.empty()) {
      EXPECT_FALSE(r.error_text().empty());
      EXPECT_EQ(r.error_text().find("Облако"), std::string::npos) << r.error_text();
    } else {
      EXPECT_EQ(r.error_text(), c.text);
    }
    EXPECT_TRUE(library_files().empty());
  }
  // The sixth redirect response ends it: six requests were made, no seventh.
  SetUp();
  (void)download({.url = https("/redirect/rel/6/a.mp3")});
  EXPECT_EQ(server_->requests().size(), 6u);
}

// A body longer than the repertoire says, a drip, or a transfer that goes on too long is given up and
// leaves no file.
TEST_F(TransfersTest, DownloadsAreBoundedBySizeRateAndTime) {
  // Each case has only its own bound set tight: on a loaded machine a whole download can take seconds,
  // which must not turn a size or rate case into a deadline case.
  using std::chrono::milliseconds;
  constexpr milliseconds kAmple{std::chrono::minutes(5)};
  const std::uint64_t size = song_->size();
  struct Case {
    std::string path;
    std::optional<std::uint64_t> size_bytes;
    std::uint64_t min_rate;
    milliseconds deadline;
    std::string text;
    std::uint64_t unstated_limit = cloud_transfer::TransferSettings{}.unstated_size_limit;
  };
  const Case cases[] = {
      // a body without end
      {"/unsized/200/a.mp3", size, 0, kAmple, cloud_transfer::larger_than_stated("a.mp3")},
      {"/a.mp3", size - 1, 0, kAmple, cloud_transfer::larger_than_stated("a.mp3")},  // said so by its length
      {"/unsized/1/a.mp3", size + 1, 0, kAmple, cloud_transfer::smaller_than_stated("a.mp3")},
      {"/a.mp3", size + 1, 0, kAmple, cloud_transfer::smaller_than_stated("a.mp3")},
      {"/slow/2/1000/a.mp3", std::nullopt, 1024, kAmple, std::string(cloud_transfer::kTooSlow)},
      {"/stall/1000/a.mp3", size, 1024, kAmple, std::string(cloud_transfer::kTooSlow)},
      // about 7 s at 40 KB/s
      {"/slow/8192/200/a.mp3", size, 0, milliseconds(3000), std::string(cloud_transfer::kTooLong)},
      // no length from the repertoire: the limit for any audio file bounds the body, or its stated length
      {"/unsized/200/a.mp3", std::nullopt, 0, kAmple, cloud_transfer::larger_than_any_audio("a.mp3"), size - 1},
      {"/chunked/a.mp3", std::nullopt, 0, kAmple, cloud_transfer::larger_than_any_audio("a.mp3"), size - 1},
      {"/a.mp3", std::nullopt, 0, kAmple, cloud_transfer::larger_than_any_audio("a.mp3"), size - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SetUp();
    settings_.unstated_size_limit = c.unstated_limit;
    settings_.min_download_rate = c.min_rate;
    settings_.download_rate_window = milliseconds(500);
    settings_.download_deadline = c.deadline;
    auto r = download({.url = https(c.path), .size_bytes = c.size_bytes});
    EXPECT_EQ(r.ok() ? "stored" : r.error_text(), c.text);
    EXPECT_TRUE(library_files().empty());
  }
  // The length that was stated is taken, whatever the limit; without one, a body of the limit is.
  for (const std::optional<std::uint64_t> stated :
       {std::optional<std::uint64_t>(size), std::optional<std::uint64_t>()}) {
    for (const char* path : {"/a.mp3", "/unsized/1/a.mp3"}) {
      SCOPED_TRACE(path);
      SetUp();
      settings_.unstated_size_limit = stated ? size - 1 : size;
      settings_.min_download_rate = 0;
      settings_.download_deadline = kAmple;
      auto r = download({.url = https(path), .checksum = sha256_hex(*song_), .size_bytes = stated});
      ASSERT_TRUE(r.ok()) << r.error_text();
      EXPECT_EQ(read_file(*r), *song_);
    }
  }
}

// A download killed half way leaves its temporary file; the next download into the folder takes away
// those nobody has written to for an hour.
TEST_F(TransfersTest, TheNextDownloadSweepsStaleTemporaries) {
  fs::create_directories(library_);
  const auto temporary = [&](const std::string& name, std::time_t age) {
    std::ofstream(library_ / name) << "partial";
    const timespec times[2] = {{.tv_sec = ::time(nullptr) - age, .tv_nsec = 0},
                               {.tv_sec = ::time(nullptr) - age, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (library_ / name).c_str(), times, 0), 0);
  };
  temporary(".tmpK1lled", 7200);
  temporary(".tmpBusy00", 0);
  ASSERT_TRUE(download({.url = https("/a.mp3")}).ok());
  auto names = library_files();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tmpBusy00", "a.mp3"}));
}

TEST_F(TransfersTest, NoResponseIsAConnectionFailure) {
  // Nothing listens there, and the certificate authority is not trusted without the test setting.
  const std::string refused = "https://127.0.0.1:1/a.mp3";
  EXPECT_EQ(download({.url = refused}).error_text(), cloud_transfer::kNoConnection);
  // The system's store is not consulted either: OpenSSL's default locations would name the authority here.
  settings_.extra_roots_pem.clear();
  ::setenv("SSL_CERT_FILE", (*home_ / "certs/ca.pem").c_str(), 1);
  EXPECT_EQ(download({.url = https("/a.mp3")}).error_text(), cloud_transfer::kNoConnection);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(server_->requests().empty());  // the handshake failed before any request
  EXPECT_TRUE(library_files().empty());
}

TEST_F(TransfersTest, AuthorizationStaysWithTheFirstOrigin) {
  auto r = download({.url = https("/redirect/rel/1/auth/a.mp3"), .authorization = kToken});
  ASSERT_TRUE(r.ok()) << r.error_text();
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& req : log) {
    EXPECT_EQ(header(req, "authorization"), kToken);
    // Nothing of the client's own beyond Host.
    EXPECT_EQ(header_names(req), (std::vector<std::string>{"HOST", "AUTHORIZATION"}));
  }

  // Away to another origin and back: the authorization stays dropped.
  SetUp();
  EXPECT_EQ(
      download({.url = https("/redirect/cross/1/redirect/home/1/auth/a.mp3"), .authorization = kToken}).error_text(),
      "облако отказало: 401 Unauthorized");
  log = server_->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(header(log[0], "authorization"), kToken);
  EXPECT_FALSE(header(log[1], "authorization"));
  EXPECT_FALSE(header(log[2], "authorization"));

  // Empty means none at all; a value that cannot be a header is never sent.
  SetUp();
  (void)download({.url = https("/a.mp3")});
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(header_names(server_->requests()[0]), std::vector<std::string>{"HOST"});
  SetUp();
  EXPECT_EQ(download({.url = https("/a.mp3"), .authorization = "Bearer a\nb"}).error_text(),
            cloud_transfer::kNoConnection);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(TransfersTest, AnExistingTargetIsNeverReplaced) {
  const std::string checksum = sha256_hex(*song_);
  const std::string other =
      "В медиатеке уже есть другой файл «a.mp3». Выберите отдельную папку для получения репертуара.";
  struct Case {
    std::function<void(const fs::path&)> make;  // what lies at the target
    std::string checksum;
    std::string outcome;  // "path", or the error text
  };
  const auto same = [](const fs::path& p) { std::ofstream(p, std::ios::binary) << *song_; };
  const auto different = [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "another take"; };
  const auto folder = [](const fs::path& p) { fs::create_directory(p); };
  const Case cases[] = {
      {different, "", "path"},          // no checksum: whatever is there is taken
      {same, upper(checksum), "path"},  // same digest in capitals
      {different, checksum, other},    {different, "zz", other}, {folder, "", other}, {folder, checksum, other},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::create_directories(library_);
    const fs::path target = library_ / "a.mp3";
    c.make(target);
    const auto before = fs::is_regular_file(target) ? read_file(target) : "";
    auto r = download({.url = https("/a.mp3"), .checksum = c.checksum});
    EXPECT_EQ(r.ok() ? "path" : r.error_text(), c.outcome);
    if (r.ok()) EXPECT_EQ(*r, target.string());
    if (fs::is_regular_file(target)) EXPECT_EQ(read_file(target), before);
    EXPECT_TRUE(server_->requests().empty());  // decided without asking the server
    EXPECT_EQ(library_files(), std::vector<std::string>{"a.mp3"});
  }
}

class UploadTest : public TransfersTest {
 protected:
  struct Outcome {
    std::string text;  // "ok" or the error text
    std::vector<cloud_transfer::UploadProgress> progress;
  };
  Outcome upload(const fs::path& file, const std::string& url, std::map<std::string, std::string> headers) {
    auto messages = std::make_shared<std::vector<cloud_transfer::UploadProgress>>();
    auto r = runtime_.block_on(cloud_transfer::upload_file(
        {.path = file.string(), .url = url, .headers = std::move(headers)},
        [messages](const cloud_transfer::UploadProgress& p) { messages->push_back(p); }, settings_));
    return {r.ok() ? (r.value().ok() ? "ok" : r.value().error_text()) : r.error_text(), *messages};
  }
};

TEST_F(UploadTest, FiftyMegabytesStreamWithProgress) {
  const std::string bytes = random_bytes(50u << 20, 2);
  const fs::path file = *home_ / "big.bin";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string digest = sha256_hex(bytes);
  const std::string url = https("/upload/big.bin?expect=" + percent_encode("x-amz-meta-sha256:" + digest));
  auto out = upload(file, url,
                    {{"X-Amz-Meta-Sha256", digest},
                     {"Content-Type", "audio/mpeg"},
                     {"X-Title", "Песня"},
                     {"X-Empty", ""},
                     {"Content-Length", std::to_string(bytes.size())}});
  ASSERT_EQ(out.text, "ok");

  const std::uint64_t total = bytes.size();
  ASSERT_GE(out.progress.size(), 51u);
  EXPECT_EQ(out.progress.front().sentBytes, 0u);
  for (std::size_t i = 1; i < out.progress.size(); ++i) {
    EXPECT_GT(out.progress[i].sentBytes, out.progress[i - 1].sentBytes);
    EXPECT_LE(out.progress[i].sentBytes - out.progress[i - 1].sentBytes, 1048576u);
  }
  for (const auto& p : out.progress) EXPECT_EQ(p.totalBytes, total);
  EXPECT_EQ(out.progress.back().sentBytes, total);
  EXPECT_EQ(json::write(cloud_transfer::to_json(out.progress.back())),
            "{\"sentBytes\":52428800,\"totalBytes\":52428800}");

  EXPECT_EQ(read_file(*home_ / "root/uploads/big.bin"), bytes);
  const auto log = server_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(header(log[0], "content-length"), std::to_string(total));
  EXPECT_EQ(header(log[0], "content-type"), "audio/mpeg");
  EXPECT_EQ(header(log[0], "x-title"), "Песня");
  EXPECT_EQ(header(log[0], "x-empty"), "");
  std::multiset<std::string> names;
  for (const auto& [name, value] : log[0].headers) names.insert(name);
  EXPECT_EQ(names, (std::multiset<std::string>{"Content-Length", "Host", "content-type", "x-amz-meta-sha256", "x-empty",
                                               "x-title"}));
}

TEST_F(UploadTest, RefusedRequests) {
  const fs::path file = *home_ / "small.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  const std::string url = https("/upload/small.bin");
  struct Case {
    std::map<std::string, std::string> headers;
    std::string text;
  };
  const std::string bad = "хранилище запросило неверный заголовок: ";
  const Case cases[] = {
      {{{"Transfer-Encoding", "chunked"}}, bad + "Transfer-Encoding"},
      {{{"host", "evil.example"}}, bad + "host"},
      {{{"Connection", "close"}}, bad + "Connection"},
      {{{"Upgrade", "h2c"}}, bad + "Upgrade"},
      {{{"TE", "trailers"}}, bad + "TE"},
      {{{"Trailer", "x"}}, bad + "Trailer"},
      {{{"Expect", "100-continue"}}, bad + "Expect"},
      {{{"Keep-Alive", "5"}}, bad + "Keep-Alive"},
      {{{"Proxy-Authorization", "Basic x"}}, bad + "Proxy-Authorization"},
      {{{"Content-Length", "11"}}, bad + "Content-Length"},
      {{{"Content-Length", "ten"}}, bad + "Content-Length"},
      {{{"bad name", "x"}}, bad + "bad name"},
      {{{"", "x"}}, bad},
      {{{"x-ok", "1"}, {"x-value", "a\nb"}}, "хранилище запросило неверное значение заголовка"},
      {{{"x-value", "a\x7f"}}, "хранилище запросило неверное значение заголовка"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = upload(file, url, c.headers);
    EXPECT_EQ(out.text, c.text);
    ASSERT_EQ(out.progress.size(), 1u);  // 0 % was shown before the request was built
    EXPECT_EQ(out.progress[0].totalBytes, 10u);
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UploadTest, Outcomes) {
  const fs::path file = *home_ / "small.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  const fs::path empty = *home_ / "empty.bin";
  std::ofstream(empty, std::ios::binary).flush();
  const std::string missing = (*home_ / "missing.bin").string();

  auto out = upload(empty, https("/upload/empty.bin"), {});
  EXPECT_EQ(out.text, "ok");
  ASSERT_EQ(out.progress.size(), 1u);
  EXPECT_EQ(out.progress[0].sentBytes, 0u);
  EXPECT_EQ(header(server_->requests().at(0), "content-length"), "0");

  EXPECT_EQ(upload(file, https("/upload-status/403/x.bin"), {}).text, "хранилище отказало: 403 Forbidden");
  EXPECT_EQ(upload(file, https("/upload-status/307/x.bin"), {}).text, "хранилище отказало: 307 Temporary Redirect");
  EXPECT_EQ(upload(file, https("/upload/x.bin?expect=x-a%3Ab"), {}).text, "хранилище отказало: 400 Bad Request");

  out = upload(missing, https("/upload/x.bin"), {});
  EXPECT_EQ(out.text, missing + ": No such file or directory (os error 2)");
  EXPECT_TRUE(out.progress.empty());
  // The link is checked before the file is touched.
  EXPECT_EQ(upload(missing, "http://storage.example/x", {}).text, cloud_transfer::kNeedsHttps);

  out = upload(file, "https://127.0.0.1:1/x", {});
  EXPECT_TRUE(out.text.starts_with("хранилище недоступно: ")) << out.text;
  EXPECT_GT(out.text.size(), std::string("хранилище недоступно: ").size());
}

// Only regular files are sent: a pipe would hold the call in its opening for ever, and a device or a file
// of the kernel's own would go out as whatever it gives, or as nothing at all, and be reported sent.
TEST_F(UploadTest, OnlyRegularFilesAreSent) {
  const fs::path fifo = *home_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing, so that an upload that opened it for reading would go on instead of waiting.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {fifo.string(), "not a regular file (a named pipe)"},
      {"/dev/zero", "not a regular file (a character device)"},
      {"/proc/self/status", "the file does not state its length"},
      {home_->string(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto out = upload(c.path, https("/upload/special.bin"), {});
    EXPECT_EQ(out.text, c.path + ": " + c.reason);
    EXPECT_TRUE(out.progress.empty());
  }
  ::close(writer);
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace gw
