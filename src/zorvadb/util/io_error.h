// IoError: a failed file-system or other input-output call.
//
// Its text is the operating system's description of the error number followed
// by " (os error N)", or, for failures that have no error number (a short
// read, a corrupt file), the message given.
#pragma once

#include <string>

namespace zorvadb::util {

class IoError {
 public:
  // An error from errno: "No such file or directory (os error 2)".
  static IoError from_errno(int err);
  // An input-output failure with no error number: the message alone.
  static IoError other(std::string message);

  int os_error() const { return errno_; }  // 0 when not from the OS
  const std::string& to_string() const { return text_; }
  bool is_not_found() const { return errno_ == 2; }

 private:
  IoError(int err, std::string text) : errno_(err), text_(std::move(text)) {}
  int errno_;
  std::string text_;
};

}  // namespace zorvadb::util
