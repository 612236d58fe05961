// Values fixed when the program is built: CMake cache variables of the same
// names (for example -DQUORVEL_RELAY_TRANSCRIBE_URL=https://relay.example.org/transcribe
// when configuring), passed on as compile definitions.
#pragma once

#include <string_view>

#ifndef QUORVEL_RELAY_TRANSCRIBE_URL
#define QUORVEL_RELAY_TRANSCRIBE_URL "https://relay.quorvel.app/transcribe"
#endif

#ifndef QUORVEL_PROVIDER_SPEECH_TO_TEXT_URL
#define QUORVEL_PROVIDER_SPEECH_TO_TEXT_URL "https://api.sarvam.ai/speech-to-text"
#endif

// Set by the build (CMake cache variables of the same names); empty when
// not configured. Read them through the names below.
#ifndef QUORVEL_ANALYTICS_EVENT_URL
#define QUORVEL_ANALYTICS_EVENT_URL ""
#endif
#ifndef QUORVEL_ANALYTICS_PROFILE_URL
#define QUORVEL_ANALYTICS_PROFILE_URL ""
#endif
#ifndef QUORVEL_ANALYTICS_TOKEN
#define QUORVEL_ANALYTICS_TOKEN ""
#endif
#ifndef QUORVEL_SIGNIN_AUTH_URL
#define QUORVEL_SIGNIN_AUTH_URL ""
#endif
#ifndef QUORVEL_SIGNIN_TOKEN_URL
#define QUORVEL_SIGNIN_TOKEN_URL ""
#endif
#ifndef QUORVEL_SIGNIN_CLIENT_ID
#define QUORVEL_SIGNIN_CLIENT_ID ""
#endif
#ifndef QUORVEL_SIGNIN_CLIENT_SECRET
#define QUORVEL_SIGNIN_CLIENT_SECRET ""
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

// The usage-event service: where events and profile updates go, and the
// project token sent with them. No event endpoint: no usage events.
inline constexpr std::string_view kAnalyticsEventUrl = QUORVEL_ANALYTICS_EVENT_URL;
inline constexpr std::string_view kAnalyticsProfileUrl = QUORVEL_ANALYTICS_PROFILE_URL;
inline constexpr std::string_view kAnalyticsToken = QUORVEL_ANALYTICS_TOKEN;

// The Google sign-in client. No client identifier: no sign-in; no client
// secret: the token request carries no client_secret field.
inline constexpr std::string_view kSigninAuthUrl = QUORVEL_SIGNIN_AUTH_URL;
inline constexpr std::string_view kSigninTokenUrl = QUORVEL_SIGNIN_TOKEN_URL;
inline constexpr std::string_view kSigninClientId = QUORVEL_SIGNIN_CLIENT_ID;
inline constexpr std::string_view kSigninClientSecret = QUORVEL_SIGNIN_CLIENT_SECRET;

}  // namespace quorvel::build
