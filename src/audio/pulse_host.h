// The Host over the sound server: its devices are the rows of the server's
// live device table (sound_server.h), named by their descriptions; each
// stream is a libpulse stream on a connection of its own, whose thread is
// made on the thread that builds the stream (and so inherits its priority).
#pragma once

#include <memory>

#include "audio/host.h"
#include "audio/sound_server.h"

namespace calvane::audio {

// Lists through `server`, which may be shared with the program's other users
// of the sound server (the engine's loss watch, the virtual microphone).
std::shared_ptr<Host> make_pulse_host(std::shared_ptr<SharedSoundServer> server);

}  // namespace calvane::audio
