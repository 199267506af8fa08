/*
 * Sends the structured logger's output into one string for the life of the object: the constructor
 * installs a sink that appends to text_, and the destructor uninstalls the logger. Text, Lines and
 * Records read that string.
 */
#include "testing/log_capture.h"

#include "internal/base/log.h"

namespace orvane::testing {

LogCapture::LogCapture() {
  // Logging threads may call the sink at once, so each append takes mu_; level_ is passed by
  // address for the logger to read.
  base::InstallStructuredLogger({[this](std::string_view s) {
                                   std::lock_guard lock(mu_);
                                   text_ += s;
                                 },
                                 &level_});
}

LogCapture::~LogCapture() { base::UninstallStructuredLogger(); }

std::string LogCapture::Text() const {
  base::FlushLogs();  // the lines that threads keep in batches count as logged
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::string text = Text();
  std::vector<std::string> lines;
  size_t start = 0;
  // A trailing line break adds no empty line: for "a\nb\n" start reaches 4, the size, and two
  // lines come back.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LogCapture::Records(std::string_view msg) const {
  // The message is searched bare and in LogValue's quoted form, each with a space on both sides;
  // padding the line lets a msg field at its end match, while msg=foo never matches msg=foobar.
  std::string plain = " msg=" + std::string(msg) + " ";
  std::string quoted = " msg=" + base::LogValue(msg) + " ";
  std::vector<std::string> out;
  for (auto& line : Lines()) {
    std::string padded = line + " ";
    if (padded.find(plain) != std::string::npos || padded.find(quoted) != std::string::npos) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

}  // namespace orvane::testing
