// Where the tool's own messages go, and the silencing of third-party libraries that write to
// file descriptor 2 themselves (libmpg123, through libsndfile, prints "Note: Illegal
// Audio-MPEG-Header ..." and "[src/libmpg123/...] error: ..." lines on damaged MPEG input).
#pragma once

#include <cstdio>

namespace lowvox::cli {

// The stream for lowvox's messages: the process's original standard error, kept on a
// descriptor of its own so that it stays usable while descriptor 2 is silenced.
std::FILE* MessageFile();

// While one exists (in any thread), descriptor 2 points at /dev/null; lowvox's own messages
// still go out through MessageFile(). Wrap calls into libsndfile that may decode MPEG.
class QuietThirdParty {
 public:
  QuietThirdParty();
  ~QuietThirdParty();
  QuietThirdParty(const QuietThirdParty&) = delete;
  QuietThirdParty& operator=(const QuietThirdParty&) = delete;
};

}  // namespace lowvox::cli
