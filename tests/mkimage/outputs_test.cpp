// The builder's outputs: which destinations it may write, which paths name
// the same file, and putting several outputs in place all or none.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"
#include "tools/mkimage/internal.h"

namespace mk = marlune::mkimage;
namespace fs = std::filesystem;
using namespace mkimage_test;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Identifies a file by device and inode, so a test can tell the original file from a copy with the
// same bytes. The mode is compared too, which catches a file that was kept but had its permissions
// changed.
struct FileId {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    bool operator==(const FileId&) const = default;
};

// Uses stat, which follows symbolic links: for a link the result describes the file it points to.
// A missing file throws, so callers ask only for files that exist.
FileId id_of(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return {st.st_dev, st.st_ino, st.st_mode};
}

// What check_destination threw, or "" when it accepted.
std::string destination_refusal(const std::string& path)
{
    try {
        mk::detail::check_destination(path);
    } catch (const mk::Error& e) {
        return e.what();
    }
    return "";
}

// ---- destinations ------------------------------------------------------------

TEST(Destination, OnlyWhatCanBecomeARegularFileIsAccepted)
{
    ScratchDir dir;
    write_bytes(dir / "file", text("old"));
    fs::create_directory(dir / "directory");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The link texts are relative, and the system resolves them from the directory that holds the
    // link, so they work whatever the current directory is.
    fs::create_symlink("file", dir / "link-to-file");
    fs::create_symlink("directory", dir / "link-to-directory");
    fs::create_symlink("nowhere", dir / "dangling");
    // Accepted are an existing regular file, a free name in an existing directory, and a link to a
    // regular file. The refused paths cover both a bad final component and a bad parent:
    // "missing/new" has no parent directory, and "file/new" has a regular file in its place.
    const struct {
        std::string path;
        std::string refusal; // after "PATH: cannot write: "; empty: accepted
    } cases[] = {
        // clang-format off
        {dir / "file",              ""},
        {dir / "new",               ""},
        {dir / "link-to-file",      ""},
        {dir / "directory",         "Is a directory"},
        {dir / "directory/",        "Is a directory"},
        {dir / "link-to-directory", "Is a directory"},
        {dir / "fifo",              "not a regular file"},
        {"/dev/null",               "not a regular file"},
        {dir / "dangling",          "symbolic link to a missing file"},
        {dir / "missing/new",       "No such file or directory"},
        {dir / "file/new",          "Not a directory"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(destination_refusal(c.path),
                  c.refusal.empty() ? "" : c.path + ": cannot write: " + c.refusal);
    }
    // A symbolic link is followed: the file it names is replaced, the link stays.
    const mk::detail::Destination d = mk::detail::check_destination(dir / "link-to-file");
    EXPECT_EQ(d.path, dir / "link-to-file");
    // The expected value is made canonical too, since the scratch directory's own path may lead
    // through a symbolic link.
    EXPECT_EQ(d.target, fs::canonical(dir / "file").string());
}

TEST(SameFile, ThroughLinksAndPathsThatDiffer)
{
    ScratchDir dir;
    write_bytes(dir / "kernel", text("kernel"));
    // Has the same content as "kernel" but is a separate file, so a comparison by content would
    // give the wrong answer for this pair.
    write_bytes(dir / "other", text("kernel"));
    fs::create_symlink("kernel", dir / "symlink");
    fs::create_hard_link(dir / "kernel", dir / "hardlink");
    fs::create_directory(dir / "sub");
    fs::create_symlink("sub", dir / "sub-link");
    // The pairs with "new" name files that do not exist yet, so there is no inode to compare and
    // the answer has to come from the paths. "sub/new" and "sub-link/new" agree only once the link
    // in the parent directory is resolved.
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        // clang-format off
        {dir / "kernel",        dir / "kernel",           true},
        {dir / "kernel",        dir / "symlink",          true},
        {dir / "kernel",        dir / "hardlink",         true},
        {dir / "kernel",        dir / "sub/../kernel",    true},
        {dir / "kernel",        dir / "other",            false},
        {dir / "new",           dir / "./new",            true},
        {dir / "sub/new",       dir / "sub-link/new",     true},
        {dir / "new",           dir / "new/",             true},
        {dir / "new",           dir / "newer",            false},
        {dir / "kernel",        dir / "new",              false},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " and " + c.b);
        EXPECT_EQ(mk::detail::same_file(c.a, c.b), c.same);
        // The answer must not depend on the order of the arguments, so each pair is also asked the
        // other way round.
        EXPECT_EQ(mk::detail::same_file(c.b, c.a), c.same);
    }
    // A relative path against the absolute one.
    const fs::path here = fs::current_path();
    // The current directory belongs to the whole process. The result is stored and the old
    // directory restored before the expectation is evaluated.
    fs::current_path(dir.path());
    const bool relative_same = mk::detail::same_file("new", dir / "new");
    fs::current_path(here);
    EXPECT_TRUE(relative_same);
}

// ---- putting outputs in place ------------------------------------------------

class Commit : public ::testing::Test {
protected:
    // The destination is checked at the moment of this call, so a test must set up any existing
    // file first.
    mk::detail::Destination at(const std::string& name) { return mk::detail::check_destination(dir / name); }

    // The list holds plain pointers. The PendingFile objects stay with the test and have to
    // outlive the call.
    void commit(std::initializer_list<mk::detail::PendingFile*> files)
    {
        std::vector<mk::detail::PendingFile*> list(files);
        mk::detail::commit_files(list);
    }

    ScratchDir dir;
};

TEST_F(Commit, ReplacesAndCreatesEveryFile)
{
    write_bytes(dir / "image", text("old image"));
    ::chmod((dir / "image").c_str(), 0640);
    {
        mk::detail::PendingFile image(at("image"), text("new image"));
        mk::detail::PendingFile raw(at("raw"), text("new raw"));
        // The new contents already lie in the destination directory before the commit, under
        // temporary names, while "raw" itself does not exist yet.
        EXPECT_EQ(dir.entries().size(), 3u) << "the image, two temporary files";
        commit({&image, &raw});
    }
    // Looked at after the PendingFile objects are gone, so this also shows that their destructors
    // leave the committed files in place and no temporary name behind.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"image", "raw"}));
    EXPECT_EQ(read_file(dir / "image"), text("new image"));
    EXPECT_EQ(read_file(dir / "raw"), text("new raw"));
    EXPECT_EQ(id_of(dir / "image").mode & 0777, 0640u) << "a replaced file keeps its mode";
}

// Destroying a PendingFile without a commit has to remove its temporary file and leave the
// destination alone. The comparison of identities shows that the old image was not even replaced
// by an equal file.
TEST_F(Commit, FileNeverCommittedLeavesNothing)
{
    write_bytes(dir / "image", text("old image"));
    const FileId before = id_of(dir / "image");
    {
        mk::detail::PendingFile image(at("image"), text("new image"));
        mk::detail::PendingFile raw(at("raw"), text("new raw"));
    }
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"image"});
    EXPECT_EQ(read_file(dir / "image"), text("old image"));
    EXPECT_EQ(id_of(dir / "image"), before);
}

// The second output cannot be put in place after the first was: the first
// destination gets back exactly what it had, or nothing when it had nothing.
struct FailureCase {
    const char* name;
    bool image_existed;
    bool through_link; // the image's destination is a symbolic link to the file
};

// An empty fixture that only carries the parameter. The tests use a local ScratchDir instead of
// the one in Commit.
class CommitFailure : public ::testing::TestWithParam<FailureCase> {};

// Makes the second rename fail after both destinations have passed their checks, then compares the
// directory with its state before. With a link, "image" points to "image.real", and both names
// must survive: the expected entries are then "image", "image.real" and "raw".
TEST_P(CommitFailure, PutsTheFirstDestinationBackAsItWas)
{
    const FailureCase& c = GetParam();
    ScratchDir d;
    const std::string image_file = c.through_link ? d / "image.real" : d / "image";
    if (c.image_existed) {
        write_bytes(image_file, text("old image"));
        ::chmod(image_file.c_str(), 0600);
        if (c.through_link)
            fs::create_symlink("image.real", d / "image");
    }
    // Stays empty when there was no image, because id_of would throw for the missing file.
    const std::optional<FileId> before =
        c.image_existed ? std::optional<FileId>(id_of(image_file)) : std::nullopt;
    std::string message;
    {
        // Both destinations are checked while "raw" is still a free name. If the directory were
        // made earlier, check_destination would refuse it and commit_files would never run.
        mk::detail::PendingFile image(mk::detail::check_destination(d / "image"), text("new image"));
        mk::detail::PendingFile raw(mk::detail::check_destination(d / "raw"), text("new raw"));
        // The raw image's destination turns into a directory before the renames.
        fs::create_directories(d / "raw/inside");
        try {
            std::vector<mk::detail::PendingFile*> files{&image, &raw};
            mk::detail::commit_files(files);
        } catch (const mk::Error& e) {
            // Kept for a check after the block, when the temporaries have been cleaned up. If
            // nothing is thrown, the message stays empty and that check fails.
            message = e.what();
        }
    }
    EXPECT_EQ(message, d / "raw" + ": cannot write: Is a directory");
    // The directory that took the place of "raw" stays in each case. When no image existed before,
    // it must be the only entry, so the new image has to be gone again.
    std::vector<std::string> expected_entries{"raw"};
    if (c.image_existed)
        expected_entries.insert(expected_entries.begin(), "image");
    if (c.through_link)
        expected_entries.push_back("image.real");
    // The names were added in no particular order, and the comparison with entries() needs them
    // sorted.
    std::sort(expected_entries.begin(), expected_entries.end());
    EXPECT_EQ(d.entries(), expected_entries) << "no temporary file or second name is left";
    if (c.image_existed) {
        EXPECT_EQ(read_file(image_file), text("old image"));
        EXPECT_EQ(id_of(image_file), *before) << "the very same file, mode included";
        // Putting the old file back must not turn the link into a regular file, nor the other way
        // round.
        EXPECT_EQ(fs::is_symlink(d / "image"), c.through_link);
    }
    EXPECT_TRUE(fs::is_directory(d / "raw/inside"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Destinations, CommitFailure,
                         ::testing::Values(FailureCase{"ImageExisted", true, false},
                                           FailureCase{"ImageDidNotExist", false, false},
                                           FailureCase{"ImageThroughALink", true, true}),
                         [](const auto& info) { return info.param.name; });
// clang-format on

} // namespace
