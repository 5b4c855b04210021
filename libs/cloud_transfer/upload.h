#pragma once
// Uploading one local file to a storage link with a single PUT, with the headers the web service asked
// for, reporting progress as the body streams.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "cloud_transfer/http_client.h"
#include "url/url.h"

namespace gw::cloud_transfer {

struct UploadProgress {
  std::uint64_t sentBytes = 0;   // read from the file and handed to the HTTP client so far
  std::uint64_t totalBytes = 0;  // the file's length when the upload started
};
json::OrderedValue to_json(const UploadProgress& progress);

struct UploadRequest {
  std::string path;
  std::string url;
  std::map<std::string, std::string> headers;
};

// Messages go out in order, {0, total} first, then one per piece of the body read (at most 1 MiB).
using ProgressSink = std::function<void(const UploadProgress&)>;

// Only a regular file is sent: a pipe or a device could hold the call forever or send bytes that are no
// file's, and a file that says it is empty while it gives bytes cannot declare its length. Those fail with
// the path, ": " and the reason, before any progress message.
rt::Task<Status> upload_file(UploadRequest request, ProgressSink on_progress, TransferSettings settings);

// Everything after the link check, on the calling thread.
Status upload_blocking(const url::Url& link, const UploadRequest& request, const ProgressSink& on_progress,
                       const TransferSettings& settings);

}  // namespace gw::cloud_transfer
