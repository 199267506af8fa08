#pragma once
// A static file handler for one directory: files with their content type and modification
// time, conditional GET (If-Modified-Since, If-Unmodified-Since), single byte ranges
// (Range, If-Range), and directory listings (or a directory's index.html).
//
// Request paths are taken relative to the directory, and no path leads outside it: ".."
// segments and NUL bytes are refused with 400, and a path whose real location (symbolic
// links resolved) lies outside the directory is answered 404.
//
// GET and HEAD are served; other methods get 405. Mount it under a prefix with
// StripPrefix("/releases/", FileServer(dir)).
#include <filesystem>

#include "internal/httpserver/http.h"

namespace orvane::httpserver {

struct FileServerOptions {
  bool listDirectories = true;  // else a directory without index.html is 404
};

// The handler reads the directory afresh on every request; it may be used from many threads.
Handler FileServer(std::filesystem::path root, FileServerOptions options = {});

// The Content-Type for a file name's extension ("application/octet-stream" when unknown).
std::string ContentTypeForName(std::string_view name);

}  // namespace orvane::httpserver
