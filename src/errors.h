#pragma once

#include <string_view>

// Every failure in the system is one of these names. The text of a name is
// what start-up prints after "error: " and what log lines show. Keep one name
// per line, alphabetical within its group; add new ones where they belong.
#define DNS_ERROR_LIST(X)            \
  /* general */                      \
  X(OutOfMemory)                     \
  X(Overflow)                        \
  X(InvalidArgs)                     \
  X(InvalidCharacter)                \
  X(InvalidNumber)                   \
  X(Unexpected)                      \
  X(Canceled)                        \
  X(AccessDenied)                    \
  X(FileNotFound)                    \
  X(PathAlreadyExists)               \
  X(WriteFailed)                     \
  X(NoSpaceLeft)                     \
  X(ReadFailed)                      \
  X(StreamTooLong)                   \
  X(BufferTooSmall)                  \
  X(SystemFdQuotaExceeded)           \
  X(ProcessFdQuotaExceeded)          \
  X(AlreadyRunning)                  \
  X(AlreadyStarted)                  \
  X(UnsafeFile)                      \
  /* names and wire form */          \
  X(InvalidName)                     \
  X(LabelTooLong)                    \
  X(NameTooLong)                     \
  X(PacketTooShort)                  \
  X(InvalidLabelType)                \
  X(InvalidCompressionPointer)       \
  X(CompressionLoop)                 \
  X(FieldTooLong)                    \
  X(RdataTooLong)                    \
  X(RdataLengthMismatch)             \
  X(LengthMismatch)                  \
  X(InvalidRdata)                    \
  X(InvalidGatewayType)              \
  X(TruncatedRecord)                 \
  X(InvalidHeader)                   \
  X(InvalidQuestion)                 \
  X(MalformedEdns)                   \
  X(UnsupportedVersion)              \
  X(FormErr)                         \
  X(ParseError)                      \
  X(ParseFailed)                     \
  X(InvalidFormat)                   \
  X(QueryBuildError)                 \
  X(Truncated)                       \
  X(MessageTooLarge)                 \
  X(MessageOversize)                 \
  /* zones */                        \
  X(InvalidZoneFile)                 \
  X(InvalidZoneName)                 \
  X(InvalidZoneData)                 \
  X(InvalidRecord)                   \
  X(InvalidDirective)                \
  X(InvalidTtl)                      \
  X(ZoneNotFound)                    \
  /* configuration */                \
  X(InvalidAddress)                  \
  X(InvalidListenAddress)            \
  X(InvalidPort)                     \
  X(InvalidBoolean)                  \
  X(InvalidCacheStrategy)            \
  X(InvalidCookieSecretHex)          \
  X(InvalidLogLevel)                 \
  X(InvalidTimeout)                  \
  X(InvalidMaxConnections)           \
  X(InvalidIdleTimeout)              \
  X(InvalidHealthCheckInterval)      \
  X(InvalidHealthCheckTimeout)       \
  X(HealthCheckTimeoutTooLarge)      \
  X(InvalidPolicy)                   \
  X(InvalidWeight)                   \
  X(UnknownConfigKey)                \
  X(UnknownConfigSection)            \
  X(MissingRequired)                 \
  X(NoListenAddress)                 \
  /* sockets and services */         \
  X(AddressInUse)                    \
  X(AddressUnavailable)              \
  X(BindFailed)                      \
  X(ListenFailed)                    \
  X(SocketCreateFailed)              \
  X(SocketNotListening)              \
  X(SocketUnconnected)               \
  X(ConnectionFailed)                \
  X(ConnectionClosed)                \
  X(ConnectionResetByPeer)           \
  X(NetworkError)                    \
  X(Timeout)                         \
  X(PathInUse)                       \
  X(PathTooLong)                     \
  X(PoolFull)                        \
  X(QueryFailed)                     \
  X(NoHealthyServers)                \
  /* resolution and DNSSEC */        \
  X(ServFail)                        \
  X(MaxDepthExceeded)                \
  X(CnameLoop)                       \
  X(DnssecBogus)                     \
  X(InvalidPublicKey)                \
  X(InvalidSignature)                \
  X(InvalidRRSIG)                    \
  X(SignatureExpired)                \
  X(SignatureNotYetValid)            \
  X(AlgorithmNotSupported)           \
  X(MixedNames)                      \
  X(MixedTypes)                      \
  X(MixedClasses)                    \
  X(NonCanonical)                    \
  X(OpenSSLError)

enum class Error {
#define DNS_ERROR_ENUM(name) name,
  DNS_ERROR_LIST(DNS_ERROR_ENUM)
#undef DNS_ERROR_ENUM
};

// The name's text, as spelled in the enum ("PacketTooShort").
[[nodiscard]] std::string_view errorName(Error e) noexcept;
