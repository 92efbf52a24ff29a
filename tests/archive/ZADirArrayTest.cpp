#include "ArchiveTestSupport.h"
#include "ZADirArray.h"
#include "ZAExcept.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using test::NativeOf;

TDirItem Named(const std::string& name)
{
    TDirItem it;
    it.Name = name;
    return it;
}

void Fill(TZADirArray& da, const std::vector<std::string>& names)
{
    da.SetCount(int(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
        da.SetItem(int(i), Named(names[i]));
}

TEST(DirArray, LookupIgnoresAsciiCaseOnly)
{
    TZADirArray da;
    Fill(da, {"Docs/Read.ME", "caf\xc3\xa9.txt", "CAF\xc3\x89.TXT"});
    int no = -1;
    EXPECT_TRUE(da.FileExists("docs/read.me", no));
    EXPECT_EQ(no, 0);
    EXPECT_TRUE(da.FileExists("CAF\xc3\xa9.TXT", no));
    EXPECT_EQ(no, 1);
    EXPECT_TRUE(da.FileExists("caf\xc3\x89.txt", no));
    EXPECT_EQ(no, 2);
    EXPECT_FALSE(da.FileExists("docs\\read.me", no));
    EXPECT_EQ(no, -1);
}

TEST(DirArray, DeleteKeepsNamesInStep)
{
    TZADirArray da;
    Fill(da, {"a", "b", "c", "d"});
    da.DeleteItem(1);
    ASSERT_EQ(da.Count(), 3);
    int no;
    EXPECT_TRUE(da.FileExists("c", no));
    EXPECT_EQ(no, 1);
    EXPECT_EQ(da.GetItemPtr(1)->Name, "c");
    EXPECT_FALSE(da.FileExists("b", no));

    // Two entries of one name (archives of other tools): deleting the first keeps the second findable where it is.
    TZADirArray dup;
    Fill(dup, {"x", "Same", "y", "same"});
    dup.DeleteItem(1);
    EXPECT_TRUE(dup.FileExists("SAME", no));
    EXPECT_EQ(no, 2);
    EXPECT_EQ(dup.GetItemPtr(2)->Name, "same");
    EXPECT_TRUE(dup.FileExists("y", no));
    EXPECT_EQ(no, 1);
}

TEST(DirArray, SlotsGrowInDoublingStepsAndZeroReleasesThem)
{
    TZADirArray da;
    std::vector<int> steps;
    for (int i = 1; i <= 30000; ++i) {
        const int before = da.AllocatedCount();
        da.SetCount(i);
        if (da.AllocatedCount() != before)
            steps.push_back(da.AllocatedCount() - before);
    }
    EXPECT_EQ(steps, (std::vector<int>{1000, 2000, 4000, 8000, 10000, 10000}));
    da.SetCount(10);
    EXPECT_EQ(da.AllocatedCount(), 35000);
    da.SetCount(0);
    EXPECT_EQ(da.AllocatedCount(), 0);
}

TEST(DirArray, CopiesOwnTheirExtraBlocks)
{
    TZADirArray src, dst;
    TDirItem it = Named("x");
    it.ExtraFields.push_back({0x1234, 3, {1, 2, 3}});
    src.SetCount(1);
    src.SetItem(0, it);
    dst.Assign(src);
    src.Clear();
    ASSERT_EQ(dst.GetItemPtr(0)->ExtraFields.size(), 1u);
    EXPECT_EQ(dst.GetItemPtr(0)->ExtraFields[0].pData, (std::vector<uint8_t>{1, 2, 3}));
    dst.Append(dst);  // itself: nothing
    EXPECT_EQ(dst.Count(), 1);
}

TEST(DirArray, Errors)
{
    TZADirArray da;
    Fill(da, {"a"});
    EXPECT_EQ(NativeOf([&] { da.SetItem(1, Named("b")); }), 1);
    EXPECT_EQ(NativeOf([&] { da.GetItem(-1); }), 2);
    EXPECT_EQ(NativeOf([&] { da.GetItemPtr(1); }), 3);
    EXPECT_EQ(NativeOf([&] { da.DeleteItem(5); }), 4);
    // A slot beyond the end of the names list.
    da.SetCount(3);
    EXPECT_EQ(NativeOf([&] { da.SetItem(2, Named("c")); }), 58);
    // Loading names each entry in order, whatever names came before (an empty one too).
    TZADirArray load;
    load.SetCount(3);
    load.SetItemName(0, "");
    load.SetItemName(1, "b");
    load.SetItemName(2, "B");
    // An entry whose name another entry shares (an outside archive may hold "b" and "B")
    // is renamed in its own slot; the other keeps its name.
    load.SetItemName(1, "c");
    int at;
    EXPECT_TRUE(load.FileExists("c", at));
    EXPECT_EQ(at, 1);
    EXPECT_TRUE(load.FileExists("b", at));
    EXPECT_EQ(at, 2);
    // An entry whose name was changed behind the list's back to a name the list holds
    // elsewhere: the list no longer knows which slot is whose.
    load.GetItemPtr(0)->Name = "B";
    EXPECT_EQ(NativeOf([&] { load.SetItemName(0, "d"); }), 59);
    TZADirArray ok;
    ok.SetCount(2);
    ok.SetItemName(0, "a");
    ok.SetItemName(1, "b");
    ok.SetItemName(0, "A2");  // renaming in place
    int no;
    EXPECT_TRUE(ok.FileExists("a2", no));
    EXPECT_EQ(no, 0);
    EXPECT_EQ(ok.GetItemPtr(0)->Name, "A2");
}

TEST(HashedStringList, HighestPositionAndNames)
{
    TZAHashedStringList l;
    l.Add("Key=1");
    l.Add("other");
    l.Add("key=1");
    EXPECT_EQ(l.IndexOf("KEY=1"), 2);
    EXPECT_EQ(l.IndexOfName("KEY"), 2);
    EXPECT_EQ(l.IndexOfName("other"), -1);
    l.Update(2, "changed");
    EXPECT_EQ(l.IndexOf("key=1"), 0);
    l.Delete(0);
    EXPECT_EQ(l.IndexOf("changed"), 1);
    l.SetCaseSensitive(true);
    EXPECT_EQ(l.IndexOf("CHANGED"), -1);
    for (int i = 0; i < 6000; ++i)  // grows past five strings a bucket: rebuilt larger
        l.Add(std::string("n").append(std::to_string(i)));
    EXPECT_EQ(l.IndexOf("n5999"), 6001);
    l.Clear();
    EXPECT_EQ(l.IndexOf("n1"), -1);
}

}  // namespace
}  // namespace orvane
