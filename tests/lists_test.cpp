/*
 * Pins down how CLinkList, a doubly linked list of element pointers, behaves through its nodes and
 * through its built-in cursor. The fixture tests start from the elements a, b, c, change the list
 * and mostly compare the result with Contents(), which walks the links both ways, so a broken back
 * link or count shows there too. Elements are compared by address, not by value. The cursor is
 * state inside the list: First() sets it, Next() moves it, and removals may shift or end it, so
 * the order of calls matters in those tests.
 */
#include "lists.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
#include <vector>

namespace {

// A list over three distinct elements a, b, c (in that order).
class ListOfThree : public ::testing::Test {
  protected:
    // The loop variable must be a reference; with a copy, the list would hold the address of a
    // local variable that is gone after the loop.
    void SetUp() override {
        for (int& e : elems) list.push_back(&e);
    }

    // Elements in order, also checking the back links and the count.
    std::vector<int*> Contents() {
        // Uses EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        std::vector<int*> forward;
        for (auto* n = list.Front(); n; n = n->next) forward.push_back(n->data);
        std::vector<int*> backward;
        // Inserting at the front turns the backward walk round, so both vectors must be equal.
        for (auto* n = list.Back(); n; n = n->previous) backward.insert(backward.begin(), n->data);
        EXPECT_EQ(forward, backward);
        EXPECT_EQ(static_cast<int>(forward.size()), list.size());
        if (list.Front()) {
            EXPECT_EQ(list.Front()->previous, nullptr);
        }
        if (list.Back()) {
            EXPECT_EQ(list.Back()->next, nullptr);
        }
        return forward;
    }

    // The elements are members of the fixture and not heap objects, so the list must never delete
    // what it points to.
    int elems[3] = {1, 2, 3};
    int* a = &elems[0];
    int* b = &elems[1];
    int* c = &elems[2];
    CLinkList<int> list;
};

TEST(LinkList, EmptyListAndMisuseAreHarmless) {
    CLinkList<int> list;
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(list.Next(), nullptr);
    EXPECT_EQ(list.CurrentData(), nullptr);
    EXPECT_EQ(list.Get(0), nullptr);
    list.pop_back();
    list.RemoveCurrent();
    int x = 0;
    list.ChangeCurrent(&x);
    EXPECT_EQ(list.erase(0), nullptr);
    EXPECT_EQ(list.erase(1), nullptr);
    // The cast picks the overload that takes a node; a bare nullptr would fit the element pointer
    // overload as well.
    list.remove(static_cast<CListNode<int>*>(nullptr), true);
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.Front(), nullptr);
    EXPECT_EQ(list.Back(), nullptr);
}

// Once past the end the cursor stays there: a further Next() gives null again and does not start
// over.
TEST(LinkList, NextAfterFirstOnSingleElement) {
    CLinkList<int> list;
    int x = 0;
    list.push_back(&x);
    EXPECT_EQ(list.First(), &x);
    EXPECT_EQ(list.Next(), nullptr);
    EXPECT_EQ(list.Next(), nullptr);
    EXPECT_EQ(list.CurrentData(), nullptr);
}

TEST_F(ListOfThree, PushFrontAndIteration) {
    int z = 0;
    list.push_front(&z);
    EXPECT_EQ(Contents(), (std::vector<int*>{&z, a, b, c}));
    std::vector<int*> seen;
    for (int* e = list.First(); e; e = list.Next()) seen.push_back(e);
    EXPECT_EQ(seen, (std::vector<int*>{&z, a, b, c}));
}

TEST_F(ListOfThree, RemoveCurrentContinuesWithTheFollowingElement) {
    // The cursor stands on element `at` when it is removed. CurrentData() then gives what
    // the next Next() continues from: the new first element after removing the first, else
    // the element before the removed one.
    struct Case {
        int at;
        // In the first row a is removed and the cursor reads b, yet the following Next() yields b
        // again and not c. A loop that calls Next() after each removal therefore skips nothing.
        int current;
        std::vector<int> rest;  // what the following Next() calls yield
        std::vector<int> left;
    } cases[] = {
        {0, 1, {1, 2}, {1, 2}},
        {1, 0, {2}, {0, 2}},
        {2, 1, {}, {0, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.at);
        // The row before left two elements and a used cursor, so the list is emptied and filled
        // again.
        list.destroy();
        for (int& e : elems) list.push_back(&e);
        int* cursor = list.First();
        for (int i = 0; i < k.at; ++i) cursor = list.Next();
        ASSERT_EQ(cursor, &elems[k.at]);
        list.RemoveCurrent();
        EXPECT_EQ(list.CurrentData(), &elems[k.current]);
        for (int next : k.rest) EXPECT_EQ(list.Next(), &elems[next]);
        EXPECT_EQ(list.Next(), nullptr);
        EXPECT_EQ(list.size(), 2);
        std::vector<int*> left;
        for (int e : k.left) left.push_back(&elems[e]);
        EXPECT_EQ(Contents(), left);
    }
}

// Each round removes the first element, so Next() has to yield the new first one. After c is gone
// the list is empty and Next() ends the loop.
TEST_F(ListOfThree, RemovingEveryElementWhileIterating) {
    std::vector<int*> seen;
    for (int* e = list.First(); e; e = list.Next()) {
        seen.push_back(list.CurrentData());
        list.RemoveCurrent();
    }
    EXPECT_EQ(seen, (std::vector<int*>{a, b, c}));
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.Front(), nullptr);
    EXPECT_EQ(list.Back(), nullptr);
}

TEST_F(ListOfThree, ChangeCurrentFollowsTheCursor) {
    int z = 0;
    list.First();
    list.Next();
    list.ChangeCurrent(&z);
    EXPECT_EQ(Contents(), (std::vector<int*>{a, &z, c}));
    // After removing the first node the "current" node is the new first.
    list.First();
    // The list is a, z, c here. Removing a leaves the cursor on z, which the next call replaces by
    // b.
    list.RemoveCurrent();
    list.ChangeCurrent(b);
    EXPECT_EQ(Contents(), (std::vector<int*>{b, c}));
}

// The two position arguments differ by one: Get(0) and erase(1) mean the same element. A position
// out of range gives null and leaves the list alone.
TEST_F(ListOfThree, GetCountsFromZeroEraseFromOne) {
    EXPECT_EQ(list.Get(0), a);
    EXPECT_EQ(list.Get(2), c);
    EXPECT_EQ(list.Get(3), nullptr);
    EXPECT_EQ(list.Get(-1), nullptr);

    EXPECT_EQ(list.erase(4), nullptr);
    EXPECT_EQ(list.erase(0), nullptr);
    EXPECT_EQ(list.erase(-1), nullptr);
    EXPECT_EQ(list.size(), 3);

    CListNode<int>* after = list.erase(2);  // b goes; c follows it
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->data, c);
    // The list is now a, c, so position 2 is c. With nothing after it, the node of a comes back.
    after = list.erase(2);  // last node: the one before is returned
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->data, a);
    // Null also stands for a refused position, as above; the return value alone does not tell the
    // two apart.
    EXPECT_EQ(list.erase(1), nullptr);  // list became empty
    EXPECT_EQ(Contents(), std::vector<int*>{});
}

// With c popped, position 3 is out of range although it was valid before.
TEST_F(ListOfThree, EraseFirstOfTwo) {
    list.pop_back();
    EXPECT_EQ(list.erase(3), nullptr);
    CListNode<int>* after = list.erase(1);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->data, b);
    EXPECT_EQ(Contents(), (std::vector<int*>{b}));
}

// The second argument limits the removal to the first match. With false, both remaining a go in
// one call, and the order of the others is kept.
TEST_F(ListOfThree, RemoveByPointerHonoursFirstOnly) {
    list.push_back(a);
    list.push_back(b);
    list.push_back(a);  // a b c a b a
    list.remove(a, true, true);
    EXPECT_EQ(Contents(), (std::vector<int*>{b, c, a, b, a}));
    list.remove(a, false, true);
    EXPECT_EQ(Contents(), (std::vector<int*>{b, c, b}));
    int z = 0;
    list.remove(&z, false, true);  // not held: nothing changes
    EXPECT_EQ(Contents(), (std::vector<int*>{b, c, b}));
}

// With false as second argument the node is unlinked, its links are cleared, and the caller has to
// delete it. With true the list frees the node itself.
TEST_F(ListOfThree, RemoveNodeWithoutReleaseHandsItOver) {
    CListNode<int>* middle = list.Front()->next;
    list.remove(middle, false);
    EXPECT_EQ(Contents(), (std::vector<int*>{a, c}));
    EXPECT_EQ(middle->data, b);
    EXPECT_EQ(middle->next, nullptr);
    EXPECT_EQ(middle->previous, nullptr);
    delete middle;
    list.remove(list.Back(), true);
    list.remove(list.Front(), true);
    EXPECT_EQ(Contents(), std::vector<int*>{});
}

// Unlike RemoveCurrent(), removing the cursor's element by pointer leaves no place to go on from.
// Next() gives null, though c is still in the list, until First() starts again.
TEST_F(ListOfThree, RemovalUnderTheCursorEndsTheIteration) {
    list.First();
    EXPECT_EQ(list.Next(), b);
    list.remove(b, true, true);
    EXPECT_EQ(list.CurrentData(), nullptr);
    EXPECT_EQ(list.Next(), nullptr);
    EXPECT_EQ(list.First(), a);
}

// The element stands at both ends, so a switch that stopped at the first match would fail here.
TEST_F(ListOfThree, SwitchReplacesEveryMatch) {
    list.push_back(a);
    int z = 0;
    list.Switch(a, &z);
    EXPECT_EQ(Contents(), (std::vector<int*>{&z, b, c, &z}));
}

// Only the nodes go. The cursor stood on a and must be cleared with them, or it would point at a
// freed node; the list can be filled again afterwards.
TEST_F(ListOfThree, DestroyLeavesElementsAndEmptiesList) {
    list.First();
    list.destroy();
    EXPECT_EQ(elems[0], 1);
    EXPECT_EQ(elems[2], 3);
    EXPECT_EQ(Contents(), std::vector<int*>{});
    EXPECT_EQ(list.CurrentData(), nullptr);
    EXPECT_EQ(list.Next(), nullptr);
    list.push_back(c);
    EXPECT_EQ(list.First(), c);
}

// The list moved from must be empty and still usable, as it is asked for its size and then takes
// the nodes back by move assignment.
TEST_F(ListOfThree, MoveTransfersNodes) {
    CLinkList<int> other(std::move(list));
    EXPECT_EQ(list.size(), 0);
    EXPECT_EQ(list.First(), nullptr);
    EXPECT_EQ(other.size(), 3);
    EXPECT_EQ(other.Get(1), b);
    list = std::move(other);
    EXPECT_EQ(Contents(), (std::vector<int*>{a, b, c}));
}

// Checked when compiling: a list can't be copied, so its nodes change hands by moving.
static_assert(!std::is_copy_constructible_v<CLinkList<int>>);
static_assert(!std::is_copy_assignable_v<CLinkList<int>>);

}  // namespace
