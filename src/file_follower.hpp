#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "error.hpp"
#include "platform/file_handle.hpp"

namespace corvath {

// Reads a file in order on a helper thread while another thread is still writing it: the
// prefix that the writer has reported as written, and once the writer is done, the rest up to
// the end of the file. Every piece read goes to the consumer on the helper thread. Without a
// helper thread (one could not be started) finish() reads the whole file on the caller's.
class FileFollower {
 public:
  using Consumer = std::function<Status(std::span<const uint8_t>)>;
  // Where the next piece is to be read into; the piece then goes to the consumer. Lets a
  // consumer that gathers into buffers of its own have the file read straight into them.
  using Space = std::function<std::span<uint8_t>()>;

  // `file` is read at offsets (its position is left alone) and stays the caller's: it must stay
  // open until finish() has returned or the follower is gone. `path` names the file in
  // messages. Without `space`, the follower reads into a buffer of its own.
  // With `startLater`, the follower reads nothing until start() says where the file's bytes
  // begin: a consumer fed the bytes before that another way.
  FileFollower(const FileHandle& file, std::string path, Consumer consumer, Space space = {},
               bool startLater = false);
  // Stops the helper after the piece it is handling and joins it.
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // The first `total` bytes of the file are written.
  void written(uint64_t total);
  // The follower reads from `offset` on (see startLater); call it once.
  void start(uint64_t offset);
  // Whether a read or the consumer has failed; the writer can stop early.
  bool failed() const;
  // How long the helper has waited for the writer so far: while it waits, whatever reads the
  // file keeps up with the writer, and the rest of the time is what reading costs it.
  std::chrono::nanoseconds waited() const;
  // The writer is done: consumes what is left and returns the first read or consumer error.
  // Call it once.
  Status finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvath
