#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harrowmet {

/// What a frame carries. A call expects exactly one reply frame with its id; a one-way message none.
enum class XPCFrameType : std::uint8_t {
    call = 1,
    message = 2,     // one-way
    reply = 3,       // answers the call with the same id, with a payload
    emptyReply = 4,  // answers the call with no data (an unknown method, or a handler with nothing to say)
};

/// One unit on the stream. Wire form, integers little-endian:
///   u32 length of what follows | u8 type | u64 call id | u16 method length | method | payload (JSON text)
/// Ids belong to the side that made the call: each side numbers its own calls, and a reply carries the id
/// of the call it answers, so calls may cross in both directions on one connection.
struct XPCFrame {
    /// The largest `length` accepted. The biggest payloads are the snapshot envelope (about 5 MB with 300
    /// applications) and an activity batch of 2000 events; this leaves a wide margin above both. A larger
    /// length closes the connection: the peer is broken or hostile, and nothing after it can be trusted.
    static constexpr std::uint32_t maximumLength = 64u * 1024u * 1024u;
    /// The limit for a peer that has not been verified yet (its calls are small: version, health).
    static constexpr std::uint32_t unverifiedMaximumLength = 64u * 1024u;
    static constexpr std::size_t lengthFieldSize = 4;
    static constexpr std::size_t fixedSize = 1 + 8 + 2;  // type, call id, method length
    static constexpr std::size_t maximumMethodLength = 0xFFFF;

    XPCFrameType type = XPCFrameType::message;
    std::uint64_t callId = 0;
    std::string method;
    std::string payload;

    bool operator==(const XPCFrame&) const = default;

    /// The wire form, or none when the method or the whole frame is above its limit.
    static std::optional<std::string> encode(XPCFrameType type, std::uint64_t callId, std::string_view method,
                                             std::string_view payload);
    /// The wire form up to the payload, for a payload of `payloadSize` bytes sent right after it; none
    /// as for encode().
    static std::optional<std::string> encodeHead(XPCFrameType type, std::uint64_t callId, std::string_view method,
                                                 std::size_t payloadSize);
};

/// Reads frames out of a byte stream that may arrive in any pieces.
class XPCFrameDecoder {
public:
    enum class Status { frame, needMore, tooLarge, malformed };

    /// Appends received bytes.
    void append(const char* data, std::size_t size);

    /// Takes the next whole frame out of the buffer into `frame`. `tooLarge` and `malformed` are final:
    /// the stream cannot be resynchronised.
    Status next(XPCFrame& frame);

    /// Where to receive into without an extra copy: at least `minimum` free bytes at the end of the buffer.
    /// A partly received frame may get more room, but never more than what has arrived of it so far: the
    /// buffer grows with the bytes, not with what a header claims. Call `commit` with what was written.
    char* prepare(std::size_t minimum, std::size_t& available);
    void commit(std::size_t written);

    std::size_t bufferedBytes() const { return end_ - begin_; }
    /// The bytes still to come of the frame begun in the buffer: 0 when no length is buffered yet or
    /// the length is above the limit.
    std::size_t missing() const;
    /// The memory the buffer holds.
    std::size_t capacity() const { return buffer_.size(); }

    /// Frames above `length` (at most XPCFrame::maximumLength) are `tooLarge` from now on.
    void setMaximumLength(std::uint32_t length) { maximumLength_ = std::min(length, XPCFrame::maximumLength); }
    std::uint32_t maximumLength() const { return maximumLength_; }

private:
    /// A frame whose payload is at least this large and that fills the buffer alone hands the buffer over
    /// as its payload.
    static constexpr std::size_t takenPayloadSize = 256 * 1024;

    void compact();

    std::string buffer_;
    std::size_t begin_ = 0;  // first unread byte
    std::size_t end_ = 0;    // one past the last received byte
    std::uint32_t maximumLength_ = XPCFrame::maximumLength;
};

}  // namespace harrowmet
