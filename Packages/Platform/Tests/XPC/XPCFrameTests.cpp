#include "Platform/XPC/XPCFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harrowmet {
namespace {

std::string rawFrame(std::uint32_t length, std::uint8_t type, std::uint16_t methodLength, std::string rest) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
    out += static_cast<char>(type);
    out += std::string(8, '\0');
    out += static_cast<char>(methodLength & 0xFF);
    out += static_cast<char>(methodLength >> 8);
    return out + rest;
}

TEST(XPCFrame, RoundTripsEveryTypeEvenWhenBytesArriveOneAtATime) {
    const std::vector<XPCFrame> frames = {
        {XPCFrameType::call, 1, "deliverSnapshot:reply:", R"({"version":3})"},
        {XPCFrameType::message, 0, "deliverActivityEvents:", "[]"},
        {XPCFrameType::reply, 0xFFFF'FFFF'FFFF'FFFFull, "", "12"},
        {XPCFrameType::emptyReply, 7, "", ""},
        {XPCFrameType::call, 2, "m", std::string("\0\xff binary", 9)},
    };
    std::string stream;
    for (const XPCFrame& frame : frames)
        stream += *XPCFrame::encode(frame.type, frame.callId, frame.method, frame.payload);

    XPCFrameDecoder decoder;
    std::vector<XPCFrame> decoded;
    for (char byte : stream) {
        decoder.append(&byte, 1);
        XPCFrame frame;
        while (decoder.next(frame) == XPCFrameDecoder::Status::frame) decoded.push_back(frame);
    }
    EXPECT_EQ(decoded, frames);
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(XPCFrame, RefusesWhatIsAboveTheLimitOrNotAFrame) {
    EXPECT_FALSE(XPCFrame::encode(XPCFrameType::call, 1, std::string(0x10000, 'm'), ""));
    EXPECT_FALSE(XPCFrame::encode(XPCFrameType::call, 1, "m",
                                  std::string(XPCFrame::maximumLength - XPCFrame::fixedSize, 'x')));

    struct Case {
        const char* name;
        std::string bytes;
        XPCFrameDecoder::Status expected;
    };
    const std::vector<Case> cases = {
        // The length alone condemns the stream, before any of the body has come.
        {"length above the limit", rawFrame(XPCFrame::maximumLength + 1, 1, 0, ""), XPCFrameDecoder::Status::tooLarge},
        {"length below the fixed part", rawFrame(10, 1, 0, ""), XPCFrameDecoder::Status::malformed},
        {"unknown type", rawFrame(11, 9, 0, ""), XPCFrameDecoder::Status::malformed},
        {"method longer than the frame", rawFrame(12, 1, 2, "m"), XPCFrameDecoder::Status::malformed},
        {"empty reply with data", rawFrame(12, 4, 0, "x"), XPCFrameDecoder::Status::malformed},
        {"incomplete", rawFrame(20, 1, 0, "abc"), XPCFrameDecoder::Status::needMore},
    };
    for (const Case& c : cases) {
        XPCFrameDecoder decoder;
        decoder.append(c.bytes.data(), c.bytes.size());
        XPCFrame frame;
        EXPECT_EQ(decoder.next(frame), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace harrowmet
