#include "foundation/containers/btree.h"
#include "tests/support/test_allocator.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>

namespace korvalin {
namespace {

using test::TestAllocator;
using Tree = BTreeMap<u64, u32>;
using Node = Tree::Node;

// Checks the shape rules and returns the depth of the leaves below node.
int check_node(const Node* node, const Node* root) {
    u32 n = node->entries.size();
    if (node == root) {
        EXPECT_LE(n, 19u);
        EXPECT_EQ(node->parent, nullptr);
        if (!node->leaf()) {
            EXPECT_GE(n, 1u) << "a root with children must hold an entry";
        }
    } else {
        EXPECT_GE(n, 9u);
        EXPECT_LE(n, 19u);
    }
    if (node->leaf())
        return 1;
    EXPECT_EQ(node->children.size(), n + 1);
    int depth = -1;
    for (const Node* child : node->children) {
        EXPECT_EQ(child->parent, node);
        int child_depth = check_node(child, root);
        if (depth >= 0) {
            EXPECT_EQ(child_depth, depth) << "leaves at different depths";
        }
        depth = child_depth;
    }
    return depth + 1;
}

void expect_same(Tree& tree, const std::map<u64, u32>& model) {
    check_node(tree.root(), tree.root());
    ASSERT_EQ(tree.size(), model.size());
    auto expected = model.begin();
    for (Tree::Iterator it = tree.begin(); it != tree.end(); it.next(), ++expected) {
        ASSERT_NE(expected, model.end());
        ASSERT_LT(it.index, it.node->entries.size()) << "walked an empty position";
        EXPECT_EQ(it->key, expected->first);
        EXPECT_EQ(it->value, expected->second);
    }
    EXPECT_EQ(expected, model.end());
}

TEST(BTree, FirstSplitKeepsTheRootAndMovesTheMiddleUp) {
    TestAllocator allocator;
    Tree tree(allocator);
    const Node* root = tree.root();
    for (u64 key = 20; key >= 1; --key)
        tree.find_or_insert(key)->value = u32(key * 10);
    EXPECT_EQ(tree.root(), root);
    ASSERT_EQ(root->entries.size(), 1u);
    EXPECT_EQ(tree.begin().node->parent, root);
    EXPECT_EQ(root->children[0]->entries.size(), 10u);
    EXPECT_EQ(root->children[1]->entries.size(), 9u);
    Tree::Iterator middle = tree.find(11);
    EXPECT_EQ(middle.node, root);
    EXPECT_EQ(middle->value, 110u);
}

TEST(BTree, FindAndEraseReturnTheNextPositionOrEnd) {
    TestAllocator allocator;
    Tree tree(allocator);
    EXPECT_EQ(tree.find(7), tree.end());
    EXPECT_EQ(tree.begin(), tree.end());
    EXPECT_EQ(tree.erase(tree.end()), tree.end());

    std::map<u64, u32> model;
    for (u64 key = 2; key <= 2000; key += 2) {
        tree.find_or_insert(key)->value = u32(key);
        model[key] = u32(key);
    }
    EXPECT_EQ(tree.find(7), tree.end());
    // Erasing walks through leaf and internal entries, borrowing and merging on the way.
    for (u64 key : {1000ull, 2ull, 1998ull, 500ull, 1500ull}) {
        Tree::Iterator next = tree.erase(tree.find(key));
        model.erase(key);
        ASSERT_NE(next, tree.end());
        EXPECT_EQ(next->key, key + 2);
    }
    EXPECT_EQ(tree.erase(tree.find(2000)), tree.end());
    model.erase(2000);
    expect_same(tree, model);
}

TEST(BTree, EmptiedTreeHasNoEmptyNodesAndGrowsAgain) {
    TestAllocator allocator;
    Tree tree(allocator);
    std::map<u64, u32> model;
    for (u64 key = 1; key <= 1000; ++key) {
        tree.find_or_insert(key);
        model[key] = 0;
    }
    expect_same(tree, model);
    // Erasing from the front drains the leftmost subtrees until the root has a single child.
    for (u64 key = 1; key <= 1000; ++key) {
        Tree::Iterator next = tree.erase(tree.begin());
        model.erase(key);
        if (key % 97 == 0)
            expect_same(tree, model);
        if (key < 1000) {
            ASSERT_EQ(next->key, key + 1);
        }
    }
    EXPECT_EQ(tree.begin(), tree.end());
    EXPECT_TRUE(tree.root()->leaf());
    tree.find_or_insert(5);
    EXPECT_EQ(tree.begin()->key, 5u);
}

TEST(BTree, RandomOperationsMatchStdMap) {
    TestAllocator allocator;
    Tree tree(allocator);
    std::map<u64, u32> model;
    std::mt19937 random(20240611);
    std::uniform_int_distribution<u64> keys(0, 3000);
    for (int step = 0; step < 60000; ++step) {
        u64 key = keys(random);
        // Phases that mostly insert, then mostly erase, shrink and regrow the tree.
        bool inserting = (step / 10000) % 2 == 0 ? random() % 4 != 0 : random() % 4 == 0;
        if (inserting) {
            u32 value = u32(random());
            tree.find_or_insert(key)->value = value;
            model[key] = value;
        } else {
            Tree::Iterator next = tree.erase(tree.find(key));
            auto expected = model.find(key) == model.end() ? model.end() : model.upper_bound(key);
            model.erase(key);
            if (expected == model.end())
                ASSERT_EQ(next, tree.end());
            else
                ASSERT_EQ(next->key, expected->first);
        }
        if (step % 1000 == 0) {
            expect_same(tree, model);
            // lower_bound over keys present, absent, below and past every key.
            for (u64 probe : {u64(0), key, key + 1, u64(1500), u64(2999), u64(3001)}) {
                auto expected = model.lower_bound(probe);
                Tree::Iterator at = tree.lower_bound(probe);
                if (expected == model.end())
                    ASSERT_EQ(at, tree.end()) << probe;
                else
                    ASSERT_EQ(at->key, expected->first) << probe;
            }
        }
    }
    expect_same(tree, model);
    tree.clear();
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_EQ(tree.begin(), tree.end());
}

// Sorted entries moved into an empty tree make one root of exactly their number, and the tree
// takes inserts and erases as usual afterwards.
TEST(BTree, TakeSortedFillsAnEmptyTree) {
    using Slot = Tree::Slot;
    for (u32 n : {0u, 1u, 7u, 19u}) {
        TestAllocator allocator;
        Tree tree(allocator);
        std::map<u64, u32> model;
        std::vector<Slot> slots(n);
        for (u32 i = 0; i < n; ++i) {
            new (&slots[i]) BTreeMapEntry<u64, u32>{10 * u64(i), i};
            model[10 * i] = i;
        }
        allocator.fail = true;
        EXPECT_EQ(tree.take_sorted(slots.data(), n), n == 0);
        EXPECT_EQ(tree.size(), 0u);
        allocator.fail = false;
        ASSERT_TRUE(tree.take_sorted(slots.data(), n));
        EXPECT_EQ(tree.root()->entries.capacity(), n);
        expect_same(tree, model);
        if (n != 0) {
            EXPECT_FALSE(tree.take_sorted(slots.data(), 1)) << "the tree is not empty";
        }
        for (u64 key = 5; key < 400; key += 10) {
            tree.find_or_insert(key)->value = u32(key);
            model[key] = u32(key);
        }
        tree.erase(tree.find(0));
        model.erase(0);
        expect_same(tree, model);
    }
    TestAllocator allocator;
    Tree tree(allocator);
    std::vector<Slot> slots(20);
    EXPECT_FALSE(tree.take_sorted(slots.data(), 20)) << "more than a node holds";
}

TEST(BTree, FailedAllocationsLeaveTheTreeUsable) {
    TestAllocator allocator;
    Tree tree(allocator);
    std::map<u64, u32> model;
    std::mt19937 random(7);
    for (int step = 0; step < 5000; ++step) {
        allocator.fail = random() % 3 == 0;
        u64 key = random() % 400;
        if (random() % 3 != 0) {
            Tree::Iterator it = tree.find_or_insert(key);
            if (it != tree.end())
                model[key] = 0;
        } else {
            tree.erase(tree.find(key));
            model.erase(key);
        }
        allocator.fail = false;
        // Splits and merges that could not allocate leave nodes out of shape, never wrong.
        std::vector<u64> walked;
        for (Tree::Iterator it = tree.begin(); it != tree.end(); it.next()) {
            ASSERT_LT(it.index, it.node->entries.size());
            walked.push_back(it->key);
        }
        ASSERT_EQ(walked.size(), model.size());
        ASSERT_TRUE(std::equal(walked.begin(), walked.end(), model.begin(),
                               [](u64 a, const auto& b) { return a == b.first; }));
    }
}

} // namespace
} // namespace korvalin
