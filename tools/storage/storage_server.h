#pragma once
// A stand-in cloud storage server for tests, on 127.0.0.1 only: two HTTPS listeners (two origins) and
// one plain HTTP listener, serving files from a folder with redirects, faults and recorded uploads.
//
// GET routes (every listener; routes nest, so /redirect/cross/1/auth/a.mp3 works):
//   /<name>                          the file root/<name>
//   /auth/<rest>                     401 unless Authorization equals the token
//   /redirect/<kind>[<code>]/<n>/<rest>
//                                    n redirects (302 unless a code follows the kind) before <rest>; kinds:
//                                    rel (a path without scheme and host), abs (same origin, absolute),
//                                    home (the first HTTPS listener), cross (the other HTTPS listener),
//                                    host (same port, host "localhost"), http (the HTTP listener)
//   /loop                            302 to itself
//   /to/<code>?<location>            <code> with the percent-decoded query as Location, byte for byte
//   /status/<code>                   <code> with an empty body and no Location
//   /truncate/<bytes>/<rest>         the full Content-Length, then only <bytes> bytes and a dropped connection
//   /slow/<bytes>/<ms>/<rest>        the body in pieces of <bytes>, one every <ms> milliseconds
//   /stall/<bytes>/<rest>            <bytes> of the body, then silence until the client gives up
//   /encoded/<rest>                  the bytes as stored, labelled Content-Encoding: gzip
//   /chunked/<rest>                  chunked transfer coding instead of Content-Length
//   /unsized/<n>/<rest>              the bytes n times over, with neither length nor chunks: the body
//                                    ends when the connection closes
//   /requests                        the request log as JSON (not itself logged)
// PUT routes:
//   /upload/<name>[?expect=<name>:<value>&...]   stores the body as root/uploads/<name>; 400 unless every
//                                    expected header came with that value
//   /upload-status/<code>/<name>     stores the body, answers <code>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace gw::storage {

struct StorageOptions {
  std::filesystem::path cert_file;  // PEM chain of the server certificate
  std::filesystem::path key_file;   // PEM private key
  std::filesystem::path root;       // served files; uploads land in root/uploads
  std::string token;                // the Authorization value /auth/ wants
};

struct RecordedRequest {
  std::uint16_t port = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::uint64_t body_bytes = 0;
};

class StorageServer {
 public:
  explicit StorageServer(StorageOptions options);
  ~StorageServer();
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  // Binds the three listeners on free ports and serves from a thread of its own. Throws on failure.
  void start();
  void stop();

  std::uint16_t https_port() const;
  std::uint16_t second_https_port() const;
  std::uint16_t http_port() const;

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace gw::storage
