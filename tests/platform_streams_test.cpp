// The streams each system makes differently: unnamed temporaries, memory streams, range
// views and sinks. The bytes chosen include the ones a text-mode stream would change.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "IOUtil.h"
#include "PlatformStreams.h"

namespace {

const std::string kBinary("a\r\nb\x1a\0z\n", 8);

std::string Rest(FILE* stream) {
    size_t size = 0;
    const std::unique_ptr<unsigned char[]> data = zep::ReadRest(stream, &size);
    return data ? std::string(reinterpret_cast<const char*>(data.get()), size) : "(unreadable)";
}

TEST(PlatformStreams, UnnamedTemporaryAndMemoryReaderGiveBackTheExactBytes) {
    zep::FileHandle temporary(zep::platform::OpenUnnamedTemporary());
    ASSERT_TRUE(temporary);
    ASSERT_TRUE(zep::WriteAll(temporary.get(), kBinary.data(), kBinary.size()));
    ASSERT_TRUE(zep::platform::Seek(temporary.get(), 0, SEEK_SET));
    EXPECT_EQ(Rest(temporary.get()), kBinary);

    zep::FileHandle reader(zep::platform::OpenMemoryReader(kBinary.data(), kBinary.size()));
    ASSERT_TRUE(reader);
    EXPECT_EQ(zep::BytesLeft(reader.get()), static_cast<long long>(kBinary.size()));
    EXPECT_EQ(Rest(reader.get()), kBinary);
    EXPECT_EQ(fgetc(reader.get()), EOF);
}

// Positions past 2 GiB and 4 GiB are kept whole (a 32-bit position would wrap or fail);
// seeking past the end writes nothing.
TEST(PlatformStreams, PositionsPastFourGibibytesAreWhole) {
    zep::FileHandle temporary(zep::platform::OpenUnnamedTemporary());
    ASSERT_TRUE(temporary);
    const std::int64_t far = (std::int64_t{5} << 30) + 7;
    ASSERT_TRUE(zep::platform::Seek(temporary.get(), far, SEEK_SET));
    EXPECT_EQ(zep::platform::Tell(temporary.get()), far);
    ASSERT_TRUE(zep::platform::Seek(temporary.get(), -(std::int64_t{3} << 30), SEEK_CUR));
    EXPECT_EQ(zep::platform::Tell(temporary.get()), (std::int64_t{2} << 30) + 7);
    ASSERT_TRUE(zep::platform::Seek(temporary.get(), 0, SEEK_END));
    EXPECT_EQ(zep::platform::Tell(temporary.get()), 0);
    EXPECT_FALSE(zep::platform::Seek(temporary.get(), -1, SEEK_SET));
}

TEST(PlatformStreams, MemoryWriterShowsEverythingSoFarAndGoesOn) {
    zep::platform::MemoryWriter writer;
    ASSERT_NE(writer.stream(), nullptr);
    std::string text;
    ASSERT_TRUE(writer.Contents(&text));
    EXPECT_EQ(text, "");
    fputs("one ", writer.stream());
    ASSERT_TRUE(writer.Contents(&text));
    EXPECT_EQ(text, "one ");
    fwrite(kBinary.data(), 1, kBinary.size(), writer.stream());
    ASSERT_TRUE(writer.Contents(&text));
    EXPECT_EQ(text, "one " + kBinary);
}

// A view reads its range and no further, with positions relative to the range; a range
// longer than what is left ends with the stream.
TEST(PlatformStreams, ARangeViewEndsWithItsBytes) {
    const std::string whole = "head|" + kBinary + "|tail";
    zep::FileHandle base(zep::platform::OpenMemoryReader(whole.data(), whole.size()));
    ASSERT_TRUE(base);
    ASSERT_TRUE(zep::platform::Seek(base.get(), 5, SEEK_SET));
    zep::FileHandle view(zep::OpenRange(base.get(), static_cast<long long>(kBinary.size())));
    ASSERT_TRUE(view);
    EXPECT_EQ(zep::BytesLeft(view.get()), static_cast<long long>(kBinary.size()));
    EXPECT_EQ(Rest(view.get()), kBinary);
    ASSERT_TRUE(zep::platform::Seek(view.get(), 2, SEEK_SET));
    EXPECT_EQ(Rest(view.get()), kBinary.substr(2));

    ASSERT_TRUE(zep::platform::Seek(base.get(), -4, SEEK_END));
    zep::FileHandle past(zep::OpenRange(base.get(), 100));
    ASSERT_TRUE(past);
    char buffer[16];
    EXPECT_EQ(fread(buffer, 1, sizeof buffer, past.get()), 4u);
    EXPECT_EQ(std::string(buffer, 4), "tail");
}

}  // namespace
