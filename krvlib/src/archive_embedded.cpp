// Apart from the reader so that the fuzz target builds the reader without the
// built-in model.
#include <embedded/korvalin3_archive.h>

#include <future>
#include <mutex>
#include <optional>
#include <system_error>

#include "krv/archive.h"
#include "krv/log.h"
#include "krv/onnx/network.h"

namespace krv {

Result<ModelArchive> ModelArchive::embedded() {
  log().debug("Loading model Korvalin3_onnx.tar.gz");
  // Inflating costs far more than building the model from cached networks,
  // and the bytes in the image never change: keep what the first call read.
  // Its member buffers are what the network cache recognises by identity.
  static std::mutex mutex;
  static std::optional<ModelArchive> inflated;
  std::lock_guard lock(mutex);
  if (!inflated) {
    // The first network load would next register the ONNX library's schemas,
    // which takes about as long as inflating on one core: do both at once.
    // Waited for before returning, so no thread outlives the call.
    std::future<void> preparing;
    try {
      preparing = std::async(std::launch::async, onnx::prepare);
    } catch (const std::system_error&) {
      // Loading prepares it then.
    }
    auto archive = read(embedded::korvalin3_archive());
    if (!archive) return Error("Could not load model config", archive.take_error());
    inflated = std::move(archive).value();
  }
  return *inflated;
}

}  // namespace krv
