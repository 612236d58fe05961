// Values fixed when the program is built. Each can be replaced at build time
// with a compile definition of the same name, for example
// -DQUORVEL_RELAY_TRANSCRIBE_URL=\"https://relay.example.org/transcribe\".
#pragma once

#include <string_view>

#ifndef QUORVEL_RELAY_TRANSCRIBE_URL
#define QUORVEL_RELAY_TRANSCRIBE_URL "https://relay.quorvel.app/transcribe"
#endif

#ifndef QUORVEL_PROVIDER_SPEECH_TO_TEXT_URL
#define QUORVEL_PROVIDER_SPEECH_TO_TEXT_URL "https://api.sarvam.ai/speech-to-text"
#endif

namespace quorvel::build {

// The application's version, as the product reports it to services.
inline constexpr std::string_view kAppVersion = "0.1.1";

// The user agent of every outgoing HTTP request.
inline constexpr std::string_view kUserAgent = "quorvel-pro/0.1.1";

// Where recordings are posted for transcription (through our relay).
inline constexpr std::string_view kRelayTranscribeUrl = QUORVEL_RELAY_TRANSCRIBE_URL;

// The speech-to-text provider's own endpoint (developer direct mode).
inline constexpr std::string_view kProviderSpeechToTextUrl = QUORVEL_PROVIDER_SPEECH_TO_TEXT_URL;

}  // namespace quorvel::build
