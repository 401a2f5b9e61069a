/*
 * Keeps a sliding window of alignments in queues sorted by subject end, in an AVL tree of
 * diagonals, and in four-slot tables that link queue nodes by score. Adding a diagonal takes three
 * steps in order: avl_find_nearest, avl_insert, then new_data, which uses the neighbour found
 * first to place the fresh payload in the key-order chain. Removal takes two: avl_find_for_delete
 * records the path and node in the tree record, and avl_delete_found uses them up, so no insertion
 * or second search may come between. tree_q_delete combines this with the queue and chain updates.
 */
#include "postproc/containers.h"

#include "base/memory.h"
#include "base/messages.h"

#include <cstdlib>

static const char *const INSERT_HEIGHT_ERROR =
    "maximal avl tree heigh exceeded, (try with -w 0 parameter)\\n";
static const char *const SEARCH_HEIGHT_ERROR =
    "maximal avltree heigh exceeded, (try with -w 0 parameter)";

// A path holds at most this many steps; one more is the height error.
constexpr int64_t AVL_MAX_STEPS = AVL_PATH_MAX - 1;

constexpr int LEFT = 0;
constexpr int RIGHT = 1;

static inline avl_node *child(const avl_node *node, int direction)
{
    return direction == RIGHT ? node->right : node->left;
}

// Hangs node under parent on the given side; a null parent stands for the tree
// record, whose only link is the root.
static inline void set_child(avl_tree *tree, avl_node *parent, int direction, avl_node *node)
{
    if (parent == nullptr)
        tree->root = node;
    else if (direction == RIGHT)
        parent->right = node;
    else
        parent->left = node;
}

// Zeroing already gives a valid leaf: balance 0, no children, an empty queue and null chain links,
// so only the key has to be set.
static avl_node *NewAvlNode(int64_t key)
{
    avl_node *node = allocate_zeroed<avl_node>(1, "n", "\"new_avl_node\"");
    node->data.key = key;
    return node;
}

// With keys 10, 20, 30 and 20 at the root, a search for 25 goes right at 20 and left at 30, and
// returns 20. A search for 5 turns left twice and returns 10.
diag_data *avl_find_nearest(avl_tree *tree, int64_t key)
{
    avl_node *node = tree->root;
    if (node == nullptr) return nullptr;
    avl_node *below = nullptr; // last node where the walk went right
    for (;;) {
        if (key == node->data.key) return &node->data;
        avl_node *next;
        if (key > node->data.key) {
            below = node;
            next = node->right;
        } else {
            next = node->left;
        }
        // If the walk turned right nowhere, it followed left links to the end, so node holds the
        // smallest key of the tree.
        if (next == nullptr) return below != nullptr ? &below->data : &node->data;
        node = next;
    }
}

// Rotates the subtree of a pivot whose balance reached -2 or +2 after an
// insertion below it and returns the subtree's new root. Standard single and
// double rotations; afterwards the subtree has its height from before.
static avl_node *rebalance_after_insert(avl_node *y)
{
    if (y->balance == -2) {
        avl_node *x = y->left;
        // x leans the same way as y, so one rotation is enough: x rises, and its right subtree,
        // with keys between x and y, moves under y.
        if (x->balance == -1) {
            y->left = x->right;
            x->right = y;
            x->balance = 0;
            y->balance = 0;
            return x;
        }
        // Here x leans right, since the insertion made it grow and it cannot be 0. The inner
        // grandchild w rises over both: with y = 30, x = 10 and w = 20, the result is 20 over 10
        // and 30.
        avl_node *w = x->right;
        x->right = w->left;
        w->left = x;
        y->left = w->right;
        w->right = y;
        // x received w's left subtree and y its right one. The shorter of the two leaves its new
        // parent one level short: w at +1 gives x -1, w at -1 gives y +1, and a freshly inserted w
        // gives 0 for both.
        x->balance = w->balance == +1 ? -1 : 0;
        y->balance = w->balance == -1 ? +1 : 0;
        w->balance = 0;
        return w;
    }
    // Mirror image of the left-heavy case, with the sides and signs exchanged.
    avl_node *x = y->right;
    if (x->balance == +1) {
        y->right = x->left;
        x->left = y;
        x->balance = 0;
        y->balance = 0;
        return x;
    }
    avl_node *w = x->left;
    x->left = w->right;
    w->right = x;
    y->right = w->left;
    w->left = y;
    x->balance = w->balance == -1 ? +1 : 0;
    y->balance = w->balance == +1 ? -1 : 0;
    w->balance = 0;
    return w;
}

// Nodes are relinked and not copied, so payload pointers held elsewhere, such as the key-order
// chain links, stay valid through a rotation.
diag_data *avl_insert(avl_tree *tree, int64_t key)
{
    if (tree->root == nullptr) {
        tree->root = NewAvlNode(key);
        return &tree->root->data;
    }
    // The pivot is the deepest node on the way with a non-zero balance (the root
    // when there is none): only the balances from it down change, and only it
    // can need a rotation. Directions are recorded from the pivot on.
    avl_node *pivot_parent = nullptr;
    avl_node *pivot = tree->root;
    avl_node *parent = nullptr;
    int direction = LEFT;
    int64_t steps = 0;
    for (avl_node *node = tree->root; node != nullptr; node = child(node, direction)) {
        // A key already present returns before any link or balance has changed.
        if (key == node->data.key) return &node->data;
        if (node->balance != 0) {
            pivot_parent = parent;
            pivot = node;
            // Restarting the count makes path_direction[0] the turn taken at the pivot, which is
            // where the balance update below starts reading.
            steps = 0;
        }
        if (steps >= AVL_MAX_STEPS) fatal_quoted_error(INSERT_HEIGHT_ERROR);
        direction = key > node->data.key ? RIGHT : LEFT;
        tree->path_direction[steps++] = static_cast<uint8_t>(direction);
        parent = node;
    }
    avl_node *fresh = NewAvlNode(key);
    set_child(tree, parent, direction, fresh);
    tree->path_length = steps;

    // path_direction[k] is the turn at the k-th node from the pivot. The loop body reads it to
    // adjust the balance, then the loop step reads it again to descend and advances k.
    int64_t k = 0;
    for (avl_node *node = pivot; node != fresh; node = child(node, tree->path_direction[k++]))
        node->balance += tree->path_direction[k] == RIGHT ? 1 : -1;
    // A pivot that went from -1 or +1 to 0 kept its height, and a rotated one gets its old height
    // back, so no ancestor needs an update in either case.
    if (pivot->balance == -2 || pivot->balance == 2) {
        int side = pivot_parent != nullptr && pivot_parent->right == pivot ? RIGHT : LEFT;
        set_child(tree, pivot_parent, side, rebalance_after_insert(pivot));
    }
    return &fresh->data;
}

static void push_path_step(avl_tree *tree, avl_node *node, int direction)
{
    if (tree->path_length >= AVL_MAX_STEPS) fatal_quoted_error(SEARCH_HEIGHT_ERROR);
    tree->path[tree->path_length] = node;
    tree->path_direction[tree->path_length] = static_cast<uint8_t>(direction);
    tree->path_length++;
}

// On success the last recorded step is the parent of the found node, not the node itself. When the
// root matches, the path holds just step 0.
diag_data *avl_find_for_delete(avl_tree *tree, int64_t key)
{
    // Step 0 is the tree record (a null node), whose link is the root.
    tree->found = nullptr;
    tree->path_length = 0;
    // The direction of step 0 is a filler, because set_child ignores it for a null parent.
    push_path_step(tree, nullptr, LEFT);
    for (avl_node *node = tree->root; node != nullptr;) {
        if (key == node->data.key) {
            tree->found = node;
            return &node->data;
        }
        int direction = key > node->data.key ? RIGHT : LEFT;
        push_path_step(tree, node, direction);
        node = child(node, direction);
    }
    return nullptr;
}

// The payload lies inside the freed node, so its chain links must be undone with unlink_diag and
// its queue emptied beforehand.
void avl_delete_found(avl_tree *tree)
{
    avl_node *p = tree->found;
    if (p == nullptr) return;
    // Clearing this makes a repeated call do nothing.
    tree->found = nullptr;
    avl_node **path = tree->path;
    uint8_t *direction = tree->path_direction;
    int64_t k = tree->path_length; // path[k - 1] is p's parent

    // Put p's replacement in its place and extend the path down to the deepest
    // node whose subtree lost height.
    if (p->right == nullptr) {
        // Without a right child, p has at most a single leaf on the left. That leaf moves up
        // unchanged, and the height loss starts at p's parent, which is already the last step.
        set_child(tree, path[k - 1], direction[k - 1], p->left);
    } else if (p->right->left == nullptr) {
        avl_node *r = p->right;
        // r has no left child, so it can adopt p's left subtree and p's balance. Its right side is
        // now one level shorter than p's was, hence the extra step to the right.
        r->left = p->left;
        r->balance = p->balance;
        set_child(tree, path[k - 1], direction[k - 1], r);
        push_path_step(tree, r, RIGHT);
        k = tree->path_length;
    } else {
        // The in-order successor s (leftmost of the right subtree) takes p's place.
        int64_t slot = k;
        push_path_step(tree, nullptr, RIGHT); // filled with s below
        avl_node *r = p->right;
        avl_node *s;
        for (;;) {
            // s is reached through left links, so each node passed on the way may have lost height
            // on its left side.
            push_path_step(tree, r, LEFT);
            s = r->left;
            if (s->left == nullptr) break;
            r = s;
        }
        k = tree->path_length;
        s->left = p->left;
        // s->right must be handed to r before the next line overwrites it.
        r->left = s->right;
        s->right = p->right;
        s->balance = p->balance;
        set_child(tree, path[slot - 1], direction[slot - 1], s);
        // s now stands where p stood and fills the reserved step. With p = 20, right child 40 and
        // its left child 30, the path gains 30/RIGHT and 40/LEFT.
        path[slot] = s;
        direction[slot] = RIGHT;
    }
    *p = avl_node{};
    std::free(p);

    // Walk back up: each node on the path lost height on the recorded side.
    while (--k > 0) {
        // The walk ends before step 0, which has no balance, but that step still serves as the
        // parent when the root itself is rotated.
        avl_node *y = path[k];
        if (direction[k] == LEFT) {
            y->balance++;
            // The balance was 0, so the other side still sets the height and nothing above
            // changes. A result of 0 means the subtree became shorter, and the walk goes on.
            if (y->balance == +1) break;
            if (y->balance == +2) {
                avl_node *x = y->right;
                if (x->balance == -1) {
                    avl_node *w = x->left;
                    x->left = w->right;
                    w->right = x;
                    y->right = w->left;
                    w->left = y;
                    x->balance = w->balance == -1 ? +1 : 0;
                    y->balance = w->balance == +1 ? -1 : 0;
                    w->balance = 0;
                    set_child(tree, path[k - 1], direction[k - 1], w);
                } else {
                    y->right = x->left;
                    x->left = y;
                    set_child(tree, path[k - 1], direction[k - 1], x);
                    // This case does not arise on insertion. Both subtrees of x are equally high,
                    // so the rotated subtree keeps its height: x ends at -1, y at +1, and the walk
                    // can stop.
                    if (x->balance == 0) {
                        x->balance = -1;
                        y->balance = +1;
                        break;
                    }
                    // x leaned right, so the rotation leaves the subtree one level shorter and the
                    // parent must be examined too.
                    x->balance = 0;
                    y->balance = 0;
                }
            }
        } else {
            // Mirror image for a loss on the right side.
            y->balance--;
            if (y->balance == -1) break;
            if (y->balance == -2) {
                avl_node *x = y->left;
                if (x->balance == +1) {
                    avl_node *w = x->right;
                    x->right = w->left;
                    w->left = x;
                    y->left = w->right;
                    w->right = y;
                    x->balance = w->balance == +1 ? -1 : 0;
                    y->balance = w->balance == -1 ? +1 : 0;
                    w->balance = 0;
                    set_child(tree, path[k - 1], direction[k - 1], w);
                } else {
                    y->left = x->right;
                    x->right = y;
                    set_child(tree, path[k - 1], direction[k - 1], x);
                    if (x->balance == 0) {
                        x->balance = +1;
                        y->balance = -1;
                        break;
                    }
                    x->balance = 0;
                    y->balance = 0;
                }
            }
        }
    }
    tree->path_length = 0;
}

// The payload stays in the tree, and clearing its own links keeps it from reaching former
// neighbours.
void unlink_diag(diag_data *data)
{
    if (data->prev_diag != nullptr) data->prev_diag->next_diag = data->next_diag;
    if (data->next_diag != nullptr) data->next_diag->prev_diag = data->prev_diag;
    data->prev_diag = nullptr;
    data->next_diag = nullptr;
}

// p must be fresh: its queue is overwritten, so nodes already in it would be lost.
prod_and_cust *new_data(diag_data *p, diag_data *neighbour, prod_and_cust *window_node)
{
    prod_and_cust *first = allocate_zeroed<prod_and_cust>(1, "first", "\"new_data()\"");
    first->ma = window_node->ma;
    first->window_node = window_node;
    first->customer = CreateTableMA("first->customer", "\"new_data()\"");
    first->producer = CreateTableMA("first->producer", "\"new_data()\"");

    p->key = diagonal_key(first->ma);
    p->queue.head = first;
    p->queue.tail = first;
    p->prev_diag = nullptr;
    p->next_diag = nullptr;
    // A null neighbour means the tree was empty before, so p is alone in the chain.
    if (neighbour == nullptr || neighbour == p) return first;
    // The neighbour is the largest key below p, or the smallest key of the tree
    // when p is the new minimum.
    if (p->key < neighbour->key) {
        p->next_diag = neighbour;
        p->prev_diag = neighbour->prev_diag;
        if (neighbour->prev_diag != nullptr) neighbour->prev_diag->next_diag = p;
        neighbour->prev_diag = p;
    } else {
        // Inserting 20 into the chain 10, 30 gives neighbour 10. Its old next link, 30, has to be
        // copied to p before it is replaced by p.
        p->prev_diag = neighbour;
        p->next_diag = neighbour->next_diag;
        if (neighbour->next_diag != nullptr) neighbour->next_diag->prev_diag = p;
        neighbour->next_diag = p;
    }
    return first;
}

// The diagonal is found from the alignment's current ends, so this must run before a merge changes
// them. The returned node and its tables pass to the caller.
prod_and_cust *tree_q_delete(avl_tree *tree, MA *alignment)
{
    diag_data *data = avl_find_for_delete(tree, diagonal_key(alignment));
    if (data == nullptr) {
        warning("tree_q_delete() searched element not found : data empty");
        return nullptr;
    }
    prod_and_cust *node = queue_extract_MA(&data->queue, alignment);
    if (data->queue.head == nullptr) {
        // The chain must be mended first, because the next call frees the memory that holds data.
        // The path recorded by the search above is still valid, as the queue work does not touch
        // the tree.
        unlink_diag(data);
        avl_delete_found(tree);
    }
    return node;
}

prod_and_cust *queue_push_and_sort_MA(queue_MA *queue, MA *alignment, prod_and_cust *window_node)
{
    prod_and_cust *node =
        allocate_zeroed<prod_and_cust>(1, "new_list_MA", "\"queue_push_and_sort_MA\"");
    node->ma = alignment;
    node->window_node = window_node;
    // Alignments arrive roughly in subject order, so the walk from the tail is short.
    prod_and_cust *after = queue->tail;
    while (after != nullptr && after->ma->subject_end > alignment->subject_end)
        after = after->prev;
    // With ends 5, 8, 8 a new 8 goes behind the last 8, since the walk passes strictly greater
    // ends only.
    if (after != nullptr) {
        node->prev = after;
        node->next = after->next;
        if (after->next != nullptr)
            after->next->prev = node;
        else
            queue->tail = node;
        after->next = node;
    } else {
        // Every queued end is greater, or the queue is empty, so the node becomes the new head.
        node->next = queue->head;
        if (queue->head != nullptr)
            queue->head->prev = node;
        else
            queue->tail = node;
        queue->head = node;
    }
    return node;
}

// Membership is a precondition: a node without neighbours sets both head and tail to null, which
// is right only if it is the sole entry. The node is not freed.
void queue_unlink(queue_MA *queue, prod_and_cust *node)
{
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        queue->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        queue->tail = node->prev;
    node->next = nullptr;
    node->prev = nullptr;
}

// Alignments are compared by address, not by content.
prod_and_cust *queue_extract_MA(queue_MA *queue, MA *alignment)
{
    for (prod_and_cust *node = queue->head; node != nullptr; node = node->next) {
        if (node->ma == alignment) {
            queue_unlink(queue, node);
            // The loop cannot continue after the unlink, which has cleared node->next.
            return node;
        }
    }
    warning("queue_extract_MA() : missing MA in the queue");
    return nullptr;
}

prod_and_cust *queue_pop(queue_MA *queue)
{
    prod_and_cust *node = queue->head;
    if (node != nullptr) queue_unlink(queue, node);
    return node;
}

// Zeroed memory equals the state that table_MA_init produces.
table_MA *CreateTableMA(const char *variable, const char *function)
{
    return allocate_zeroed<table_MA>(1, variable, function);
}

void table_MA_init(table_MA *table)
{
    table->count = 0;
    for (int64_t i = 0; i < TABLE_MA_SLOTS; i++) {
        table->value[i] = 0;
        table->node[i] = nullptr;
    }
}

// Duplicates are not checked here, so a caller that wants one entry per pair must test with
// table_MA_contains first.
int table_MA_insert(table_MA *table, prod_and_cust *node, int64_t value, prod_and_cust *owner)
{
    int64_t slot;
    if (table->count < TABLE_MA_SLOTS) {
        slot = table->count;
        table->node[slot] = node;
        table->value[slot] = value;
        table->count++;
        if (slot == 0) return 1;
    } else {
        slot = TABLE_MA_SLOTS - 1;
        // On a tie the older entry stays.
        if (value <= table->value[slot]) return 0;
        prod_and_cust *evicted = table->node[slot];
        table->node[slot] = node;
        table->value[slot] = value;
        // The evicted node still names the owner on its side of the link.
        if (owner != nullptr && table == owner->producer) {
            // This relies on links being recorded on both sides: table_MA_delete drops the last
            // entry when it does not find the node it was given.
            if (evicted->customer != nullptr) table_MA_delete(evicted->customer, owner);
        } else if (owner != nullptr && table == owner->customer) {
            if (evicted->producer != nullptr) table_MA_delete(evicted->producer, owner);
        } else {
            warning("table_MA_insert() : missing l in concurrent list");
        }
    }
    // Equal values keep their order of arrival: move up past strictly smaller ones.
    while (slot > 0 && table->value[slot - 1] < table->value[slot]) {
        // With values 9, 7, 7, 4 and a new 8, the 4 is replaced and the 8 swaps past both 7s,
        // giving 9, 8, 7, 7.
        int64_t value_above = table->value[slot - 1];
        prod_and_cust *node_above = table->node[slot - 1];
        table->value[slot - 1] = table->value[slot];
        table->node[slot - 1] = table->node[slot];
        table->value[slot] = value_above;
        table->node[slot] = node_above;
        slot--;
    }
    return 1;
}

// slot must name a valid entry, since count is lowered unconditionally. Shifting keeps the order,
// and the cleared last slot leaves no old pointer behind.
static void remove_slot(table_MA *table, int64_t slot)
{
    for (int64_t i = slot; i + 1 < TABLE_MA_SLOTS; i++) {
        table->value[i] = table->value[i + 1];
        table->node[i] = table->node[i + 1];
    }
    table->value[TABLE_MA_SLOTS - 1] = 0;
    table->node[TABLE_MA_SLOTS - 1] = nullptr;
    table->count--;
}

static int64_t find_slot(const table_MA *table, const prod_and_cust *node)
{
    for (int64_t i = 0; i < table->count; i++)
        if (table->node[i] == node) return i;
    return -1;
}

// Unlike table_MA_contains and table_MA_drop, this needs a non-null table.
void table_MA_delete(table_MA *table, prod_and_cust *node)
{
    int64_t slot = find_slot(table, node);
    if (slot >= 0) {
        remove_slot(table, slot);
        return;
    }
    warning("table_MA_delete() element not found");
    if (table->count > 0) remove_slot(table, table->count - 1);
}

// A null table counts as empty, which suits nodes that carry no tables.
bool table_MA_contains(const table_MA *table, const prod_and_cust *node)
{
    return table != nullptr && find_slot(table, node) >= 0;
}

bool table_MA_drop(table_MA *table, const prod_and_cust *node)
{
    if (table == nullptr) return false;
    int64_t slot = find_slot(table, node);
    if (slot < 0) return false;
    remove_slot(table, slot);
    return true;
}

// The tables may be null, as they are after being handed to another node. The caller must first
// unlink the node from its queue and remove the entries that name it in other nodes' tables.
void free_prod_and_cust(prod_and_cust *node)
{
    std::free(node->customer);
    std::free(node->producer);
    std::free(node);
}
