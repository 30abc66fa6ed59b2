#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "7Decoder.h"
#include "test_util.h"

namespace {

using zeptest::Bytes;
using zeptest::LzmaAlone;  // unknown size in the header, end marker after the data

void SetDeclaredSize(Bytes* stream, uint64_t size) {
    if (stream->size() < 13) return;
    for (int i = 0; i < 8; ++i) (*stream)[5 + i] = static_cast<unsigned char>(size >> (8 * i));
}

struct Result {
    std::unique_ptr<unsigned char[]> data;
    std::uint64_t size = 12345;
    int code = 777;
    std::string text() const { return std::string(reinterpret_cast<char*>(data.get()), size); }
};

Result Decode(Bytes in) {
    Result r;
    r.data.reset(LZMADecode_C(in.data(), in.size(), &r.size, &r.code));
    return r;
}

std::string SampleText(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i)
        text += "Line " + std::to_string(i * 7919 % 1000) + ": some script text\n";
    text.resize(size);
    return text;
}

TEST(LzmaDecode, DecodesEncoderOutputWithAndWithoutKnownSize) {
    const std::string text = SampleText(100000);
    Bytes unknown = LzmaAlone(text);
    Bytes known = unknown;
    SetDeclaredSize(&known, text.size());
    Bytes big = unknown;  // 4 GiB and more counts as "decode to the end marker"
    SetDeclaredSize(&big, uint64_t{1} << 32);

    for (const Bytes& in : {unknown, known, big}) {
        Result r = Decode(in);
        ASSERT_NE(r.data, nullptr);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.size, text.size());
        EXPECT_EQ(r.text(), text);
    }
}

TEST(LzmaDecode, DeclaredSizeBoundsTheOutput) {
    const std::string text = SampleText(50000);
    Bytes in = LzmaAlone(text);

    // Smaller than the content: exactly that prefix.
    SetDeclaredSize(&in, 1000);
    Result prefix = Decode(in);
    ASSERT_NE(prefix.data, nullptr);
    EXPECT_EQ(prefix.text(), text.substr(0, 1000));

    // Larger than the content: the end marker ends it early, successfully.
    SetDeclaredSize(&in, text.size() + 5000);
    Result longer = Decode(in);
    ASSERT_NE(longer.data, nullptr);
    EXPECT_EQ(longer.code, 0);
    EXPECT_EQ(longer.text(), text);

    // Zero bytes declared.
    SetDeclaredSize(&in, 0);
    Result empty = Decode(in);
    ASSERT_NE(empty.data, nullptr);
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.size, 0u);
}

TEST(LzmaDecode, GrowsPastTheFirstBufferForHighlyCompressibleData) {
    std::string text(20u << 20, 'a');
    for (size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>('b' + i % 7);
    Bytes in = LzmaAlone(text, 1);
    ASSERT_LT(in.size() * 8, 4u << 20);  // output outgrows the initial buffer several times
    Result r = Decode(in);
    ASSERT_NE(r.data, nullptr);
    EXPECT_EQ(r.size, text.size());
    EXPECT_TRUE(r.text() == text);
}

struct FailureCase {
    const char* name;
    Bytes input;
    int code;
};

std::vector<FailureCase> FailureCases() {
    const std::string text = SampleText(30000);
    const Bytes good = LzmaAlone(text);
    std::vector<FailureCase> cases;

    Bytes corrupt = good;
    corrupt[13] = 0xFF;  // the range coder's first byte must be zero
    cases.push_back({"corrupt body", corrupt, kLzmaResultDataError});

    Bytes props = good;
    props[0] = 225;
    cases.push_back({"property byte 225", props, kLzmaResultFail});

    Bytes hugeDict = good;
    hugeDict[1] = hugeDict[2] = hugeDict[3] = 0;
    hugeDict[4] = 0xC0;  // 3 GiB dictionary, unknown size
    cases.push_back({"dictionary beyond the memory limit", hugeDict, kLzmaResultOutOfMemory});

    cases.push_back({"header only", Bytes(good.begin(), good.begin() + 13), kLzmaResultTruncated});
    cases.push_back({"12 bytes", Bytes(good.begin(), good.begin() + 12), kLzmaResultFail});
    cases.push_back({"empty", Bytes(), kLzmaResultFail});

    Bytes cutUnknown(good.begin(), good.begin() + good.size() / 2);
    cases.push_back({"cut short, unknown size", cutUnknown, kLzmaResultTruncated});

    Bytes cutKnown = cutUnknown;
    SetDeclaredSize(&cutKnown, text.size());
    cases.push_back({"cut short, known size", cutKnown, kLzmaResultTruncated});

    Bytes noMarker = good;  // the end marker and flush bytes removed
    noMarker.resize(good.size() - 6);
    cases.push_back({"unknown size without end marker", noMarker, kLzmaResultTruncated});
    return cases;
}

TEST(LzmaDecode, FailuresReturnNullAndTheirCode) {
    for (FailureCase& c : FailureCases()) {
        SCOPED_TRACE(c.name);
        // Copy into an exactly sized heap block so over-reads are caught by ASan.
        std::unique_ptr<unsigned char[]> in(new unsigned char[c.input.size() + (c.input.empty())]);
        std::copy(c.input.begin(), c.input.end(), in.get());
        std::uint64_t size = 999;
        int code = 777;
        EXPECT_EQ(LZMADecode_C(in.get(), c.input.size(), &size, &code), nullptr);
        EXPECT_EQ(code, c.code);

        // Without a result location nothing is written there and the outcome is
        // the same.
        EXPECT_EQ(LZMADecode_C(in.get(), c.input.size(), &size, nullptr), nullptr);
    }
}

// Stepping through a stream in small pieces gives what the one-call decoder gives: bytes,
// length and result, for good, short, corrupt and cut-short streams with a stated size.
TEST(LzmaStepDecode, StepsAgreeWithTheWholeDecode) {
    const std::string text = SampleText(300000);
    Bytes known = LzmaAlone(text);
    SetDeclaredSize(&known, text.size());
    struct Case {
        const char* name;
        Bytes input;
    };
    std::vector<Case> cases = {{"whole", known}};
    Bytes prefix = known;
    SetDeclaredSize(&prefix, 1000);
    cases.push_back({"stated size below the content", prefix});
    Bytes longer = known;
    SetDeclaredSize(&longer, text.size() + 5000);
    cases.push_back({"end marker before the stated size", longer});
    Bytes empty = known;
    SetDeclaredSize(&empty, 0);
    cases.push_back({"stated size zero", empty});
    Bytes cut(known.begin(), known.begin() + known.size() / 2);
    cases.push_back({"cut short", cut});
    Bytes corrupt = known;
    corrupt[known.size() / 2] ^= 0x55;
    cases.push_back({"flipped half-way", corrupt});
    // The failures of the one-call decoder, with the size stated where there is a header.
    for (FailureCase& f : FailureCases()) {
        SetDeclaredSize(&f.input, text.size());
        cases.push_back({f.name, f.input});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result whole = Decode(c.input);
        std::unique_ptr<LzmaStepDecoder> stepper =
            LzmaStepDecoder::Create(c.input.data(), c.input.size());
        if (!stepper) {
            // Only streams the one-call decoder cannot decode either are refused here.
            EXPECT_EQ(whole.data, nullptr);
            continue;
        }
        int code = kLzmaStepMore;
        // Each step adds bytes and leaves the earlier ones as they were.
        std::string seen;
        while ((code = stepper->Step(4096)) == kLzmaStepMore) {
            ASSERT_GT(stepper->Decoded(), seen.size());
            ASSERT_EQ(0, memcmp(stepper->Data(), seen.data(), seen.size()));
            seen.assign(reinterpret_cast<char*>(stepper->Data()), stepper->Decoded());
        }
        EXPECT_EQ(stepper->Step(4096), code);  // the result stays
        EXPECT_EQ(code, whole.code);
        if (whole.data) {
            EXPECT_EQ(stepper->Decoded(), whole.size);
            std::unique_ptr<unsigned char[]> out = stepper->Release();
            EXPECT_EQ(0, memcmp(out.get(), whole.data.get(), whole.size));
        }
    }
}

TEST(LzmaDecode, HugeDeclaredSizeFailsCheaply) {
#ifdef ZEP_UNDER_ASAN
    GTEST_SKIP() << "address-space limits do not mix with the sanitizer's shadow memory";
#else
    Bytes in = LzmaAlone(SampleText(4000));
    in.resize(in.size() / 2);
    SetDeclaredSize(&in, 0xFFFFFFFFu);

    // Apart from the test, limited to a few hundred MB of address space more than it
    // holds, the declared 4 GiB must never be requested: the loader reports a cut-short
    // stream, not an allocation failure.
    EXPECT_EQ(zeptest::RunIsolated(
                  [&] {
                      std::uint64_t size = 0;
                      int code = 0;
                      std::unique_ptr<unsigned char[]> out(
                          LZMADecode_C(in.data(), in.size(), &size, &code));
                      return out == nullptr && code == kLzmaResultTruncated;
                  },
                  size_t{256} << 20),
              0);
#endif
}

}  // namespace
