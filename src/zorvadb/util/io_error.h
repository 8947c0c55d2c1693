// IoError: a failed file-system or other input-output call.
//
// Its text is the operating system's description of the error number followed
// by " (os error N)", or, for failures that have no error number (a short
// read, a corrupt file), the message given. An error that concerns a file
// leads with what was attempted on which path: "cannot create directory
// /x/y: File exists (os error 17)". The POSIX env names the path of every
// error it returns, so callers need not add it.
#pragma once

#include <string>
#include <string_view>

namespace zorvadb::util {

class IoError {
 public:
  // An error from errno: "No such file or directory (os error 2)".
  static IoError from_errno(int err);
  // An input-output failure with no error number: the message alone.
  static IoError other(std::string message);

  // The error, led by "{action} {path}: " ("cannot open /x/pages.db: ...").
  // The first context given is kept: it names the call that failed, the
  // nearest to the cause (a later one from a helper would only repeat it).
  IoError at(std::string_view action, std::string_view path) const&;
  IoError at(std::string_view action, std::string_view path) &&;

  int os_error() const { return errno_; }  // 0 when not from the OS
  // The path named by at(); empty when none was given.
  const std::string& path() const { return path_; }
  // The operating system's description (or the message) without the context.
  const std::string& detail() const { return detail_; }
  const std::string& to_string() const { return text_; }
  bool is_not_found() const { return errno_ == 2; }

 private:
  IoError(int err, std::string detail) : errno_(err), detail_(detail), text_(std::move(detail)) {}
  int errno_;
  bool has_context_ = false;
  std::string path_;
  std::string detail_;
  std::string text_;
};

}  // namespace zorvadb::util
