/*
 * Tests an AVL tree keyed by diagonal, a queue of alignments ordered by subject end, and small
 * tables of valued links between queue nodes. TreeHarness drives the tree and a window queue
 * together, and check_tree compares the outcome with a std::set after recomputing heights and
 * walking the diagonal chain. DegenerateTree bypasses insertion to build a tree deeper than the
 * search path allows, and LinkedNodes supplies bare nodes whose tables are filled by hand. Warning
 * and error texts are matched literally, so rewording a message in the containers means changing
 * it here as well.
 */
#include "postproc/containers.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

// An alignment whose diagonal key (query end - subject end) is key.
MA make_ma(int64_t key, int64_t subject_end = 0)
{
    // Value-initialisation zeroes the fields that are not set here. For example make_ma(10, 50)
    // gives subject end 50 and query end 60, so two alignments can share diagonal 10 and still
    // sort differently in a queue.
    MA alignment{};
    alignment.subject_end = subject_end;
    alignment.query_end = subject_end + key;
    return alignment;
}

// Counts nodes, so an empty subtree is 0 and a leaf is 1. It recomputes the height from the links
// and ignores the stored balance, which makes it an independent check of that field.
int64_t height(const avl_node *node)
{
    if (node == nullptr) return 0;
    return 1 + std::max(height(node->left), height(node->right));
}

// Checks the AVL shape (stored balance = height(right) - height(left), within
// -1..1) and collects the keys in order.
::testing::AssertionResult check_shape(const avl_node *node, std::vector<int64_t> *keys)
{
    if (node == nullptr) return ::testing::AssertionSuccess();
    // The order left, node, right is what makes the collected keys ascending in a correct tree. A
    // failure below is passed up at once, so keys is incomplete whenever the result is a failure.
    auto left = check_shape(node->left, keys);
    if (!left) return left;
    keys->push_back(node->data.key);
    auto right = check_shape(node->right, keys);
    if (!right) return right;
    int64_t balance = height(node->right) - height(node->left);
    if (balance != node->balance || balance < -1 || balance > 1)
        return ::testing::AssertionFailure()
               << "key " << node->data.key << " balance " << int(node->balance)
               << " height difference " << balance;
    return ::testing::AssertionSuccess();
}

// Gives the start of the next_diag chain, because the smallest key sits at the end of the left
// links. An empty tree gives null, which callers take as an empty chain.
const diag_data *leftmost(const avl_tree &tree)
{
    const avl_node *node = tree.root;
    if (node == nullptr) return nullptr;
    while (node->left != nullptr)
        node = node->left;
    return &node->data;
}

// The tree against the reference set: key order, balance and the key-order chain.
::testing::AssertionResult check_tree(const avl_tree &tree, const std::set<int64_t> &reference)
{
    std::vector<int64_t> keys;
    auto shape = check_shape(tree.root, &keys);
    if (!shape) return shape;
    // A set holds unique keys in ascending order, so this one comparison catches a lost key, a
    // duplicate and a misplaced node.
    if (keys != std::vector<int64_t>(reference.begin(), reference.end()))
        return ::testing::AssertionFailure() << "in-order keys differ from the reference";
    std::vector<int64_t> chained;
    const diag_data *previous = nullptr;
    for (const diag_data *d = leftmost(tree); d != nullptr; d = d->next_diag) {
        // The first payload must have a null prev_diag, and each later one must point back to the
        // payload just visited.
        if (d->prev_diag != previous)
            return ::testing::AssertionFailure() << "prev_diag of " << d->key << " is wrong";
        chained.push_back(d->key);
        previous = d;
        // Stops the walk if the links form a cycle; without this bound a broken chain would hang
        // the test instead of failing it.
        if (chained.size() > reference.size())
            return ::testing::AssertionFailure() << "chain longer than the tree";
    }
    if (chained != keys) return ::testing::AssertionFailure() << "chain differs from the key order";
    return ::testing::AssertionSuccess();
}

// The nearest-search rule: the key itself, else the largest key below, else the
// smallest key; null for an empty set.
const int64_t *reference_nearest(const std::set<int64_t> &reference, int64_t key)
{
    if (reference.empty()) return nullptr;
    // upper_bound finds the first key above the searched one, so its predecessor is the key itself
    // or the largest below. With {10, 20, 30}, 25 stops at 30 and steps back to 20, while 5 stops
    // at 10, the first element, and returns it. The pointer refers into the set and lasts until
    // that element is erased.
    auto it = reference.upper_bound(key);
    if (it == reference.begin()) return &*reference.begin();
    return &*std::prev(it);
}

// A tree whose payloads carry real queues and chain links, driven the way the
// regrouping drives it: nearest before insert, new_data for a new key,
// tree_q_delete to remove.
struct TreeHarness {
    avl_tree tree{};
    // Second home of each alignment: insert places it here and on its diagonal, and remove must
    // take it out of both.
    queue_MA window{};
    // Owns the alignments. Queue nodes keep their addresses, which a std::map leaves unchanged
    // when other keys are added or erased; a vector that grows would not.
    std::map<int64_t, MA> alignments;

    // The key must not be present yet, since the payload is expected to have an empty queue after
    // avl_insert.
    void insert(int64_t key)
    {
        MA &alignment = alignments[key] = make_ma(key);
        prod_and_cust *window_node = queue_push_and_sort_MA(&window, &alignment, nullptr);
        // Must run before avl_insert: afterwards the search would find the new key itself rather
        // than its neighbour. In an empty tree near is null, and new_data has to cope with that.
        diag_data *near = avl_find_nearest(&tree, key);
        diag_data *d = avl_insert(&tree, key);
        ASSERT_EQ(d->queue.head, nullptr);
        prod_and_cust *first = new_data(d, near, window_node);
        ASSERT_EQ(d->queue.head, first);
        ASSERT_EQ(first->ma, &alignment);
    }
    // The key must be present, or at() throws. The alignment is erased last because both the tree
    // and the window queue look it up by its address.
    void remove(int64_t key)
    {
        MA &alignment = alignments.at(key);
        prod_and_cust *node = tree_q_delete(&tree, &alignment);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->ma, &alignment);
        // The window queue has a node of its own for this alignment, separate from the diagonal
        // node, so two nodes are released here.
        std::free(queue_extract_MA(&window, &alignment));
        free_prod_and_cust(node);
        alignments.erase(key);
    }
    ~TreeHarness()
    {
        // Takes the first entry afresh on each turn, because remove erases it and would invalidate
        // an iterator held across the call.
        while (!alignments.empty())
            remove(alignments.begin()->first);
    }
};

TEST(AvlTree, nearest_returns_key_else_largest_below_else_smallest)
{
    TreeHarness h;
    EXPECT_EQ(avl_find_nearest(&h.tree, 7), nullptr);
    for (int64_t key : {20, 10, 30})
        h.insert(key);
    struct Row {
        int64_t key;
        int64_t expected;
    };
    // Covers a hit at the root, a key between two others (25 gives 20), one below the minimum (5
    // gives 10), one above the maximum (35 gives 30) and a hit on a smaller key.
    for (const Row &row : {Row{20, 20}, Row{25, 20}, Row{5, 10}, Row{35, 30}, Row{10, 10}}) {
        diag_data *d = avl_find_nearest(&h.tree, row.key);
        ASSERT_NE(d, nullptr) << "key " << row.key;
        EXPECT_EQ(d->key, row.expected) << "key " << row.key;
    }
}

TEST(AvlTree, inserting_existing_key_returns_its_payload_without_new_node)
{
    TreeHarness h;
    for (int64_t key : {10, 20, 30})
        h.insert(key);
    diag_data *existing = avl_find_nearest(&h.tree, 20);
    std::vector<int64_t> before;
    ASSERT_TRUE(check_shape(h.tree.root, &before));
    // Pointer equality shows that the same payload comes back, so its queue and chain links
    // survive a repeated insertion.
    EXPECT_EQ(avl_insert(&h.tree, 20), existing);
    std::vector<int64_t> after;
    ASSERT_TRUE(check_shape(h.tree.root, &after));
    EXPECT_EQ(after, before);
    EXPECT_EQ(existing->queue.head->ma, &h.alignments.at(20));
}

TEST(AvlTree, new_minimum_goes_in_front_of_the_chain)
{
    TreeHarness h;
    // When 5 arrives the tree holds 10 and 20, and the nearest search answers 10, which lies above
    // the new key. new_data must then link in front of its neighbour instead of behind it. The
    // same happens for 1, while 15 takes the usual path behind 10.
    for (int64_t key : {10, 20, 5, 15, 1})
        h.insert(key);
    EXPECT_TRUE(check_tree(h.tree, {1, 5, 10, 15, 20}));
    EXPECT_EQ(leftmost(h.tree)->key, 1);
    EXPECT_EQ(leftmost(h.tree)->prev_diag, nullptr);
}

TEST(AvlTree, random_inserts_and_deletes_match_ordered_reference)
{
    // The fixed seed makes a failing step repeatable with the same standard library.
    std::mt19937_64 random(20261223);
    std::uniform_int_distribution<int64_t> key_of(-400, 400);
    TreeHarness h;
    std::set<int64_t> reference;
    for (int step = 0; step < 6000; step++) {
        int64_t key = key_of(random);
        // Insert more often than delete early on so the tree grows deep, then
        // drain it in the last third.
        bool insert = step < 4000 ? random() % 3 != 0 : random() % 4 == 0;
        if (insert && reference.count(key) == 0) {
            h.insert(key);
            reference.insert(key);
        } else if (!insert && !reference.empty()) {
            // Picks the first present key at or above the random one and wraps to the smallest. A
            // delete step on a non-empty tree thus removes something, even when the random key is
            // absent.
            auto it = reference.lower_bound(key);
            if (it == reference.end()) it = reference.begin();
            h.remove(*it);
            reference.erase(it);
        }
        // A fatal assertion inside insert or remove leaves just that helper, so the loop has to
        // ask for it and stop by itself.
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(check_tree(h.tree, reference)) << "after step " << step;
        for (int probe = 0; probe < 3; probe++) {
            int64_t query = key_of(random);
            const int64_t *expected = reference_nearest(reference, query);
            diag_data *found = avl_find_nearest(&h.tree, query);
            if (expected == nullptr) {
                ASSERT_EQ(found, nullptr);
            } else {
                ASSERT_NE(found, nullptr);
                ASSERT_EQ(found->key, *expected) << "query " << query << " at step " << step;
            }
        }
    }
    EXPECT_EQ(h.tree.root == nullptr, reference.empty());
}

TEST(AvlTree, delete_search_for_absent_key_returns_null_and_deletes_nothing)
{
    TreeHarness h;
    for (int64_t key : {10, 20, 30})
        h.insert(key);
    EXPECT_EQ(avl_find_for_delete(&h.tree, 25), nullptr);
    // This call takes no key and relies on what the preceding search left in the tree. After a
    // failed search it must do nothing, so the search has to leave a state that says so.
    avl_delete_found(&h.tree);
    EXPECT_TRUE(check_tree(h.tree, {10, 20, 30}));
}

TEST(AvlTree, tree_q_delete_of_absent_diagonal_warns_and_returns_null)
{
    TreeHarness h;
    h.insert(10);
    // Diagonal 99 does not exist in a tree that holds just 10.
    MA stranger = make_ma(99);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(tree_q_delete(&h.tree, &stranger), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "* Warning : \"tree_q_delete() searched element not found : data empty\" \n");
    EXPECT_TRUE(check_tree(h.tree, {10}));
}

TEST(AvlTree, diagonal_stays_while_its_queue_holds_another_alignment)
{
    TreeHarness h;
    h.insert(10);
    MA second = make_ma(10, 50);
    // The key exists, so this fetches its payload, and second joins the queue that already holds
    // the harness alignment.
    diag_data *d = avl_insert(&h.tree, 10);
    prod_and_cust *node = queue_push_and_sort_MA(&d->queue, &second, nullptr);
    EXPECT_EQ(tree_q_delete(&h.tree, &second), node);
    // This node came straight from queue_push_and_sort_MA, not from new_data, and is freed like a
    // window node.
    std::free(node);
    EXPECT_TRUE(check_tree(h.tree, {10}));
}

// A tree of one right-leaning chain deeper than any search path may be; every
// balance is 0, so neither walk restarts its record.
struct DegenerateTree {
    avl_tree tree{};
    // The nodes point at each other and the tree points at the first, so the vector must keep its
    // size after construction.
    std::vector<avl_node> nodes = std::vector<avl_node>(300);
    DegenerateTree()
    {
        for (size_t i = 0; i < nodes.size(); i++) {
            nodes[i].data.key = static_cast<int64_t>(i);
            // Node i holds key i and sits at depth i; the last one, key 299, ends the chain.
            nodes[i].right = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        }
        tree.root = &nodes[0];
    }
};

TEST(AvlTreeDeathTest, too_deep_insertion_ends_with_height_error)
{
    DegenerateTree degenerate;
    // Key 1000 is above all 300 keys, so the descent runs right until the path is full. The
    // doubled escapes match a literal backslash and n inside this message, which the delete search
    // message does not have.
    EXPECT_EXIT(avl_insert(&degenerate.tree, 1000), ::testing::ExitedWithCode(1),
                "^\\* Error : \"maximal avl tree heigh exceeded, \\(try with -w 0 "
                "parameter\\)\\\\n\" \n$");
}

TEST(AvlTreeDeathTest, too_deep_delete_search_ends_with_height_error)
{
    DegenerateTree degenerate;
    // Key 299 is present but lies at depth 299, so the search must give up on depth before it can
    // find it.
    EXPECT_EXIT(
        avl_find_for_delete(&degenerate.tree, 299), ::testing::ExitedWithCode(1),
        "^\\* Error : \"maximal avltree heigh exceeded, \\(try with -w 0 parameter\\)\" \n$");
}

TEST(AvlTree, search_within_the_path_limit_succeeds)
{
    DegenerateTree degenerate;
    // Step 0 is the tree record and every node above the found one is a step, so
    // the node at depth 254 is the deepest one 255 steps reach.
    diag_data *d = avl_find_for_delete(&degenerate.tree, 254);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->key, 254);
    // The 254 nodes with keys 0 to 253 plus the tree record make 255 steps.
    EXPECT_EQ(degenerate.tree.path_length, 255);
}

TEST(WindowQueue, equal_subject_ends_keep_arrival_order)
{
    MA alignments[4] = {make_ma(0, 50), make_ma(0, 30), make_ma(0, 40), make_ma(0, 30)};
    queue_MA queue{};
    for (MA &alignment : alignments)
        queue_push_and_sort_MA(&queue, &alignment, nullptr);
    std::vector<MA *> order;
    for (prod_and_cust *n = queue.head; n != nullptr; n = n->next) {
        order.push_back(n->ma);
        if (n->next != nullptr) {
            EXPECT_EQ(n->next->prev, n);
        }
    }
    // Compares addresses, since two alignments share subject end 30. Sorting 50, 30, 40, 30 gives
    // indices 1, 3, 2, 0, with the earlier 30 in front.
    EXPECT_EQ(order,
              (std::vector<MA *>{&alignments[1], &alignments[3], &alignments[2], &alignments[0]}));
    EXPECT_EQ(queue.tail->ma, &alignments[0]);
    EXPECT_EQ(queue.head->prev, nullptr);

    // Extraction from the middle, the head and the tail relinks both directions.
    for (int index : {2, 1, 0, 3}) {
        // The queue shrinks from 1, 3, 2, 0 to 1, 3, 0, then 3, 0, then 3. The last extraction
        // takes the sole node, which must clear both head and tail.
        prod_and_cust *node = queue_extract_MA(&queue, &alignments[index]);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->ma, &alignments[index]);
        std::free(node);
        for (prod_and_cust *n = queue.head; n != nullptr; n = n->next) {
            if (n->next != nullptr) {
                EXPECT_EQ(n->next->prev, n);
            }
        }
    }
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.tail, nullptr);
}

TEST(WindowQueue, pop_and_extract_on_missing_alignment)
{
    queue_MA queue{};
    EXPECT_EQ(queue_pop(&queue), nullptr);
    MA present = make_ma(0, 10);
    MA absent = make_ma(0, 20);
    queue_push_and_sort_MA(&queue, &present, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(queue_extract_MA(&queue, &absent), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "* Warning : \"queue_extract_MA() : missing MA in the queue\" \n");
    // The failed extraction must leave the queue as it was, so present is still there to pop.
    prod_and_cust *head = queue_pop(&queue);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->ma, &present);
    EXPECT_EQ(queue.head, nullptr);
    EXPECT_EQ(queue.tail, nullptr);
    std::free(head);
}

// Diagonal-queue nodes with their own tables, for link-table tests.
struct LinkedNodes {
    // Each node points into the two table vectors below. Their sizes are fixed by the constructor,
    // which keeps those pointers valid.
    std::vector<prod_and_cust> nodes;
    std::vector<table_MA> customers;
    std::vector<table_MA> producers;
    explicit LinkedNodes(size_t count) : nodes(count), customers(count), producers(count)
    {
        for (size_t i = 0; i < count; i++) {
            nodes[i].customer = &customers[i];
            nodes[i].producer = &producers[i];
        }
    }
    // Returns a pointer so that tests can pass n[i] directly where the table functions expect a
    // node.
    prod_and_cust *operator[](size_t i)
    {
        return &nodes[i];
    }
};

// Reads just the first count slots, so contents beyond the count do not affect a comparison.
std::vector<int64_t> values_of(const table_MA &table)
{
    return std::vector<int64_t>(table.value, table.value + table.count);
}

TEST(LinkTable, full_table_refuses_equal_value_and_evicts_last_for_higher)
{
    // node 0 owns the producer table; nodes 1..4 are its producers, node 5 a newcomer.
    LinkedNodes n(6);
    const int64_t values[] = {9, 7, 5, 3};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(table_MA_insert(n[0]->producer, n[i + 1], values[i], n[0]), 1);
        // Each call fills one table, so the reverse link is entered separately. Eviction later
        // relies on it to find what to undo.
        table_MA_insert(n[i + 1]->customer, n[0], values[i], n[i + 1]);
    }
    // The table is full and its lowest value is 3. A newcomer with 3 is not better and is refused
    // with result 0.
    EXPECT_EQ(table_MA_insert(n[0]->producer, n[5], 3, n[0]), 0);
    EXPECT_EQ(values_of(*n[0]->producer), (std::vector<int64_t>{9, 7, 5, 3}));

    EXPECT_EQ(table_MA_insert(n[0]->producer, n[5], 4, n[0]), 1);
    EXPECT_EQ(values_of(*n[0]->producer), (std::vector<int64_t>{9, 7, 5, 4}));
    EXPECT_EQ(n[0]->producer->node[3], n[5]);
    // The evicted producer (value 3) no longer names node 0 as its customer.
    EXPECT_EQ(n[4]->customer->count, 0);
    // Node 1 kept its place with value 9, so its reverse entry must stay too.
    EXPECT_EQ(n[1]->customer->count, 1);
}

TEST(LinkTable, eviction_from_a_customer_table_unlinks_the_evicted_producer_side)
{
    LinkedNodes n(6);
    for (int i = 0; i < 4; i++) {
        table_MA_insert(n[0]->customer, n[i + 1], 10 - i, n[0]);
        table_MA_insert(n[i + 1]->producer, n[0], 10 - i, n[i + 1]);
    }
    // The values are 10, 9, 8, 7 for nodes 1 to 4. The newcomer with 20 goes first, the others
    // move down and node 4 with 7 falls out.
    EXPECT_EQ(table_MA_insert(n[0]->customer, n[5], 20, n[0]), 1);
    EXPECT_EQ(n[0]->customer->node[0], n[5]);
    EXPECT_EQ(values_of(*n[0]->customer), (std::vector<int64_t>{20, 10, 9, 8}));
    EXPECT_EQ(n[4]->producer->count, 0);
}

TEST(LinkTable, eviction_for_a_foreign_owner_warns)
{
    LinkedNodes n(6);
    for (int i = 0; i < 4; i++)
        table_MA_insert(n[0]->customer, n[i + 1], 10 - i, n[0]);
    ::testing::internal::CaptureStderr();
    // The table was filled on one side, so the evicted node 4 has an empty producer table, and the
    // owner passed is node 1 although the table belongs to node 0. There is no entry to take back:
    // the insertion still succeeds and the miss is reported.
    EXPECT_EQ(table_MA_insert(n[0]->customer, n[5], 20, n[1]), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "* Warning : \"table_MA_insert() : missing l in concurrent list\" \n");
}

TEST(LinkTable, equal_values_keep_arrival_order_and_higher_moves_up)
{
    LinkedNodes n(5);
    table_MA_insert(n[0]->customer, n[1], 5, n[0]);
    table_MA_insert(n[0]->customer, n[2], 5, n[0]);
    table_MA_insert(n[0]->customer, n[3], 6, n[0]);
    table_MA_insert(n[0]->customer, n[4], 5, n[0]);
    // A newcomer goes behind equal values and ahead of lower ones: 5 and 5 from nodes 1 and 2,
    // then 6 from node 3 moves to the front, and 5 from node 4 goes last.
    EXPECT_EQ(values_of(*n[0]->customer), (std::vector<int64_t>{6, 5, 5, 5}));
    EXPECT_EQ(std::vector<prod_and_cust *>(n[0]->customer->node, n[0]->customer->node + 4),
              (std::vector<prod_and_cust *>{n[3], n[1], n[2], n[4]}));
}

TEST(LinkTable, delete_moves_later_entries_up_with_their_nodes)
{
    LinkedNodes n(5);
    const int64_t values[] = {9, 7, 5, 3};
    for (int i = 0; i < 4; i++)
        table_MA_insert(n[0]->customer, n[i + 1], values[i], n[0]);
    table_MA_delete(n[0]->customer, n[2]);
    const table_MA &table = *n[0]->customer;
    EXPECT_EQ(values_of(table), (std::vector<int64_t>{9, 5, 3}));
    EXPECT_EQ(table.node[0], n[1]);
    EXPECT_EQ(table.node[1], n[3]);
    EXPECT_EQ(table.node[2], n[4]);
    // The slot freed at the end is cleared, so it holds no pointer to a node that may be released
    // later.
    EXPECT_EQ(table.node[3], nullptr);
    EXPECT_EQ(table.value[3], 0);
}

TEST(LinkTable, delete_of_absent_node_warns_and_drops_the_last_entry)
{
    LinkedNodes n(4);
    table_MA_insert(n[0]->customer, n[1], 9, n[0]);
    table_MA_insert(n[0]->customer, n[2], 7, n[0]);
    ::testing::internal::CaptureStderr();
    // Node 3 was not inserted. The count still drops by one and the entry with 7 is lost, so a
    // caller must be sure the node is present; table_MA_drop handles the uncertain case.
    table_MA_delete(n[0]->customer, n[3]);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "* Warning : \"table_MA_delete() element not found\" \n");
    EXPECT_EQ(values_of(*n[0]->customer), (std::vector<int64_t>{9}));
    // An empty table stays empty.
    table_MA empty{};
    ::testing::internal::CaptureStderr();
    table_MA_delete(&empty, n[3]);
    ::testing::internal::GetCapturedStderr();
    // The count must stop at 0 instead of going negative.
    EXPECT_EQ(empty.count, 0);
}

TEST(LinkTable, init_clears_and_silent_drop_only_removes_present_nodes)
{
    LinkedNodes n(3);
    table_MA_insert(n[0]->customer, n[1], 9, n[0]);
    table_MA_insert(n[0]->customer, n[2], 7, n[0]);
    ::testing::internal::CaptureStderr();
    // An absent node gives false with no output and no change, unlike table_MA_delete.
    EXPECT_FALSE(table_MA_drop(n[0]->customer, n[0]));
    EXPECT_TRUE(table_MA_drop(n[0]->customer, n[1]));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Dropping the first entry moves node 2 up into slot 0.
    EXPECT_EQ(n[0]->customer->node[0], n[2]);
    EXPECT_TRUE(table_MA_contains(n[0]->customer, n[2]));
    table_MA_init(n[0]->customer);
    EXPECT_EQ(n[0]->customer->count, 0);
    EXPECT_EQ(n[0]->customer->node[0], nullptr);
    EXPECT_EQ(n[0]->customer->value[0], 0);
}

} // namespace
