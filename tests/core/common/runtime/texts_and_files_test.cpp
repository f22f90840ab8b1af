/*
 * Parsers, writers and file access are driven to their limits: fields cut short, text beyond its
 * capacity, malformed base64, odd file names, unknown codes and seeks outside a file. Most checks
 * look at what is left behind after a failure as well as at the result, since callers go on using
 * the same object or buffer.
 */
#include <gtest/gtest.h>

#include "core/common/runtime/base64.h"
#include "core/common/runtime/byte_reader.h"
#include "core/common/runtime/byte_writer.h"
#include "core/common/runtime/fixed_text.h"
#include "core/common/runtime/status_code.h"
#include "core/common/runtime/system.h"
#include "core/common/runtime/vemo_file.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

using namespace std::string_view_literals;

TEST(byte_reader, a_field_that_is_cut_spends_the_reader)
{
    const test::bytes data = test::from_hex("0102 0304 050607");
    byte_reader in(data);
    std::uint16_t little = 0, big = 0;
    std::uint32_t cut = 99;
    std::uint8_t after = 99;
    EXPECT_TRUE(in.read(little) && in.read_be(big));
    // Three bytes are left where four are needed. The variable keeps its 99, and the one-byte read
    // after it fails too, although a byte would be there.
    EXPECT_FALSE(in.read(cut));
    EXPECT_FALSE(in.read(after));
    EXPECT_EQ(std::tuple(little, big, cut, after), std::tuple(0x0201, 0x0304, 99u, 99));
}

TEST(byte_writer, a_field_that_does_not_fit_fails_it_for_good)
{
    test::bytes space(7);
    byte_writer out(space);
    out.write<std::int16_t>(-2);
    out.write_be<std::uint16_t>(0x0304);
    EXPECT_TRUE(out.ok());
    // Four bytes do not fit into the remaining three. Nothing of them is written, and the single
    // byte that follows is refused as well, so the tail stays zero.
    out.write<std::uint32_t>(1);
    out.write<std::uint8_t>(1);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(test::to_hex(space), "feff0304000000");
}

TEST(fixed_text, is_cut_at_a_zero_or_its_capacity_and_compares_as_unsigned_bytes)
{
    fixed_text text(std::string(200, 'x'));
    EXPECT_EQ(text.to_string(), std::string(128, 'x'));
    // The sv suffix keeps the zero and what follows it in the argument; a plain literal would
    // already end at "abc".
    text.set("abc\0def"sv);
    EXPECT_EQ(text, fixed_text("abc"));
    // 'c' is 0x63 and sorts before 0xe9. Compared as signed characters, 0xe9 would be -23 and come
    // first.
    EXPECT_LT(text, fixed_text("ab\xe9"));
}

TEST(base64, decodes_the_published_vectors_and_tolerates_the_rest)
{
    // Decoding ends at the first padding, and an unpadded rest is dropped: "Zm9vYmE" gives only
    // "foo". A foreign character counts as zero bits: "+/\n/" is 62, 63, 0, 63, which makes fb f0
    // 3f.
    for (const auto& [text, bytes] :
         std::initializer_list<std::pair<std::string_view, std::string_view>>{{"", ""},
                                                                              {"Zg==", "f"},
                                                                              {"Zm8=", "fo"},
                                                                              {"Zm9vYmFy", "foobar"},
                                                                              {"Zm9vYmE", "foo"},
                                                                              {"Zg==Zm8=", "f"},
                                                                              {"Z=", ""},
                                                                              {"+/\n/", "\xfb\xf0\x3f"}})
        EXPECT_EQ(base64_decode(text), bytes) << text;
}

TEST(file_names, may_not_leave_their_directory_or_hold_reserved_characters)
{
    // Blanks and a line end around the name are tolerated, as are two dots inside a longer name.
    // Below, two dots as a whole path component are refused, with either slash as separator.
    for (const char* name : {" clip.ts\n", "dir/clip..ts", "caf\xc3\xa9"})
        EXPECT_TRUE(is_valid_file_name(name)) << name;
    for (const char* name : {"", "  ", "..", " .. ", "../a", "a/..", "..\\a", "a\\..", "a?", "c:a", "a\tb"})
        EXPECT_FALSE(is_valid_file_name(name)) << name;
}

TEST(status_code, numbers_from_the_wire_without_a_text_are_unknown)
{
    EXPECT_STREQ(error_description(status_code{13}), "Stopped");
    // Negative numbers, gaps and numbers past the end must all yield a text, never a null pointer.
    for (const int code : {-1, 9, 80, 100}) EXPECT_STREQ(error_description(status_code{code}), "Unknown");
}

TEST(vemo_file, a_memory_block_reads_like_a_file)
{
    const test::bytes content = test::from_hex("00010203040506070809");
    test::temp_dir directory;
    vemo_file on_disk, in_memory;
    ASSERT_TRUE(on_disk.open(directory.write("file", content), vemo_file::mode::read));
    ASSERT_TRUE(in_memory.set_memory(content));

    for (vemo_file* file : {&on_disk, &in_memory}) {
        test::bytes read(100);
        EXPECT_EQ(file->size(), 10);
        EXPECT_TRUE(file->seek(4, seek_origin::begin) && file->seek(1, seek_origin::current));
        // The read runs before the resize: it asks for 100 bytes, gets the 5 from offset 5 on, and
        // the buffer shrinks to those.
        read.resize(file->read(read));
        EXPECT_EQ(test::to_hex(read), "0506070809");
        EXPECT_TRUE(file->eof());
        EXPECT_TRUE(file->seek(-3, seek_origin::end));
        // Eleven bytes back from the end of ten lies before the start. The refused seek leaves the
        // position at 10 - 3 = 7.
        EXPECT_FALSE(file->seek(-11, seek_origin::end));
        EXPECT_EQ(file->tell(), 7);
        EXPECT_EQ(file->write(content), 0u);
    }
    EXPECT_FALSE(in_memory.seek(11, seek_origin::begin));
}

TEST(vemo_file, reports_a_missing_file_and_a_full_disk)
{
    test::temp_dir directory;
    vemo_file file;
    EXPECT_FALSE(file.open(directory.file("new"), vemo_file::mode::read));
    EXPECT_EQ(file.last_error(), ENOENT);
    // Unlike read mode, update mode creates the missing file.
    EXPECT_TRUE(file.open(directory.file("new"), vemo_file::mode::update));
    EXPECT_TRUE(file.exists(directory.file("new")));

    // Opening this device succeeds, but writing to it fails with "no space left", so the condition
    // shows only after the write.
    ASSERT_TRUE(file.open("/dev/full", vemo_file::mode::write));
    file.write(test::bytes(1 << 16));
    EXPECT_TRUE(file.disk_full());
}

}  // namespace
}  // namespace vemo
