/*
 * Turns calls, messages and replies into length-prefixed byte strings, and cuts a received byte
 * stream back into frames. Both ways of encoding share one helper, so a frame sent whole and one
 * whose payload follows separately get the same head. The decoder keeps its unread bytes between
 * two offsets in one buffer: a reader asks for room, writes into it, commits the count, then takes
 * frames until more bytes are needed. Taking a frame usually just moves the start offset on, but a
 * large one alone in the buffer takes the buffer itself.
 */
#include "Platform/XPC/XPCFrame.h"

#include <cstring>

namespace harrowmet {

namespace {

void putLittleEndian(char* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getLittleEndian(const char* in, std::size_t bytes) {
    std::uint64_t value = 0;
    // The cast through unsigned char matters where char is signed: a byte of 0xFF would otherwise
    // widen to all ones and overwrite the higher bytes.
    for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

bool isKnownType(std::uint8_t type) { return type >= 1 && type <= 4; }

}  // namespace

namespace {

std::optional<std::string> head(XPCFrameType type, std::uint64_t callId, std::string_view method,
                                std::size_t payloadSize, std::size_t room) {
    if (method.size() > XPCFrame::maximumMethodLength) return std::nullopt;
    // Tested before the sum below, so that a huge payload size cannot wrap around and pass the
    // limit as a small length.
    if (payloadSize > XPCFrame::maximumLength) return std::nullopt;
    // The length leaves out its own four bytes: a 4-byte method with a 10-byte payload gives 11 +
    // 4 + 10 = 25, so 29 bytes on the wire.
    const std::size_t length = XPCFrame::fixedSize + method.size() + payloadSize;
    if (length > XPCFrame::maximumLength) return std::nullopt;
    std::string out(XPCFrame::lengthFieldSize + XPCFrame::fixedSize, '\0');
    out.reserve(XPCFrame::lengthFieldSize + XPCFrame::fixedSize + method.size() + room);
    putLittleEndian(out.data(), length, 4);
    out[4] = static_cast<char>(type);
    putLittleEndian(out.data() + 5, callId, 8);
    putLittleEndian(out.data() + 13, method.size(), 2);
    out.append(method);
    return out;
}

}  // namespace

std::optional<std::string> XPCFrame::encode(XPCFrameType type, std::uint64_t callId, std::string_view method,
                                            std::string_view payload) {
    std::optional<std::string> out = head(type, callId, method, payload.size(), payload.size());
    if (out) out->append(payload);
    return out;
}

std::optional<std::string> XPCFrame::encodeHead(XPCFrameType type, std::uint64_t callId, std::string_view method,
                                                std::size_t payloadSize) {
    return head(type, callId, method, payloadSize, 0);
}

void XPCFrameDecoder::append(const char* data, std::size_t size) {
    std::size_t available = 0;
    char* target = prepare(size, available);
    std::memcpy(target, data, size);
    commit(size);
}

char* XPCFrameDecoder::prepare(std::size_t minimum, std::size_t& available) {
    // A large frame gets room in steps that double what has arrived of it: a header alone claiming
    // 64 MiB costs nothing, and a real 5 MB frame still needs only a few reallocations.
    std::size_t wanted = minimum;
    const std::size_t buffered = end_ - begin_;
    if (buffered >= XPCFrame::lengthFieldSize) {
        const std::uint64_t length = getLittleEndian(buffer_.data() + begin_, 4);
        if (length <= maximumLength_) {
            const std::size_t whole = XPCFrame::lengthFieldSize + length;
            // With 1000 bytes buffered of a 10000-byte frame and a minimum of 100, this asks for
            // min(9000, 1000) = 1000.
            if (whole > buffered) wanted = std::max(wanted, std::min(whole - buffered, buffered));
        }
    }
    if (buffer_.size() - end_ < wanted) {
        // Moving the unread bytes to the front may free enough room without growing. It changes
        // end_ and perhaps the buffer's size, so the test is made again.
        compact();
        if (buffer_.size() - end_ < wanted) buffer_.resize(end_ + wanted);
    }
    available = buffer_.size() - end_;
    return buffer_.data() + end_;
}

// Requires `written` to be at most the `available` that the preceding prepare() gave.
void XPCFrameDecoder::commit(std::size_t written) { end_ += written; }

std::size_t XPCFrameDecoder::missing() const {
    const std::size_t buffered = end_ - begin_;
    if (buffered < XPCFrame::lengthFieldSize) return 0;
    const std::uint64_t length = getLittleEndian(buffer_.data() + begin_, 4);
    if (length > maximumLength_) return 0;
    const std::size_t whole = XPCFrame::lengthFieldSize + length;
    return whole > buffered ? whole - buffered : 0;
}

void XPCFrameDecoder::compact() {
    if (begin_ == 0) return;
    if (end_ > begin_) std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // Give back the room a large frame needed once it has been consumed.
    constexpr std::size_t keep = 256 * 1024;
    if (end_ == 0 && buffer_.size() > keep) {
        buffer_.resize(keep);
        buffer_.shrink_to_fit();
    }
}

XPCFrameDecoder::Status XPCFrameDecoder::next(XPCFrame& frame) {
    const std::size_t buffered = end_ - begin_;
    if (buffered < XPCFrame::lengthFieldSize) {
        if (buffered == 0) compact();
        return Status::needMore;
    }
    const char* head = buffer_.data() + begin_;
    const std::uint64_t length = getLittleEndian(head, 4);
    // Judged from the four length bytes alone, so an oversized frame is refused before its body is
    // waited for.
    if (length > maximumLength_) return Status::tooLarge;
    if (length < XPCFrame::fixedSize) return Status::malformed;
    if (buffered < XPCFrame::lengthFieldSize + length) return Status::needMore;
    const std::uint8_t type = static_cast<std::uint8_t>(head[4]);
    const std::size_t methodLength = getLittleEndian(head + 13, 2);
    // Ruling out a method longer than the rest of the frame keeps the payload subtraction below
    // from wrapping.
    if (!isKnownType(type) || methodLength > length - XPCFrame::fixedSize) return Status::malformed;
    const char* method = head + XPCFrame::lengthFieldSize + XPCFrame::fixedSize;
    const std::size_t payloadLength = length - XPCFrame::fixedSize - methodLength;
    frame.type = static_cast<XPCFrameType>(type);
    frame.callId = getLittleEndian(head + 5, 8);
    frame.method.assign(method, methodLength);
    if (frame.type == XPCFrameType::emptyReply && payloadLength != 0) return Status::malformed;
    const std::size_t whole = XPCFrame::lengthFieldSize + length;
    if (begin_ == 0 && end_ == whole && payloadLength >= takenPayloadSize) {
        // A large frame alone in the buffer (a snapshot): the buffer becomes its payload, moved down over
        // the head, instead of megabytes being allocated, faulted in and copied for the payload while the
        // buffer that held them is shrunk again.
        const std::size_t headSize = whole - payloadLength;
        // Cuts off the spare room past the received bytes, which would otherwise end up in the
        // payload.
        buffer_.resize(end_);
        buffer_.erase(0, headSize);
        frame.payload.swap(buffer_);
        // After the swap this is the frame's previous payload string, whose memory is given up
        // here rather than kept for receiving.
        buffer_.clear();
        buffer_.shrink_to_fit();
        begin_ = end_ = 0;
        return Status::frame;
    }
    frame.payload.assign(method + methodLength, payloadLength);
    begin_ += whole;
    if (begin_ == end_) compact();
    return Status::frame;
}

}  // namespace harrowmet
