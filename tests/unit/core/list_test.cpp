#include <gtest/gtest.h>

#include <vector>

#include "core/list.h"

namespace {

std::vector<std::uintptr_t> contents(list_head* l) {
    std::vector<std::uintptr_t> out;
    for (list_entry* e = l->first(); e != l->head(); e = e->next) out.push_back(e->data);
    return out;
}

// Inserting through find + add_cur keeps an ordered set without duplicates.
void ordered_insert(list_head* l, std::uintptr_t key) {
    if (list_find(l, key) == nullptr) list_add_cur(l, key);
}

int freed_sum = 0;
int user_freed = 0;
void free_data(std::uintptr_t d) { freed_sum += static_cast<int>(d); }
void free_user(std::uintptr_t d) { user_freed = static_cast<int>(d); }

int reverse_compare(std::uintptr_t data, std::uintptr_t key) {
    // Descending order: a larger data word sorts first.
    return data > key ? -1 : data < key ? 1 : 0;
}

TEST(List, OrderedSetIdiomSortsAndDeduplicates) {
    list_head* l = list_init(0, nullptr, nullptr, nullptr);
    ASSERT_NE(l, nullptr);
    for (std::uintptr_t k : {5u, 1u, 9u, 5u, 3u, 9u, 0xFFFFFFFFu, 0u})
        ordered_insert(l, k);
    EXPECT_EQ(contents(l), (std::vector<std::uintptr_t>{0, 1, 3, 5, 9, 0xFFFFFFFFu}));
    EXPECT_EQ(l->count, 6);
    EXPECT_NE(list_find(l, 9), nullptr);
    EXPECT_EQ(l->cur->data, 9u);
    // An unsuccessful find past the end leaves the cursor on the head.
    list_free(l);
    l = list_init(0, nullptr, nullptr, nullptr);
    list_add_tail(l, 1);
    EXPECT_EQ(list_find(l, 2), nullptr);
    EXPECT_EQ(l->cur, l->head());
    list_free(l);
}

TEST(List, CompareCallbackDecidesOrder) {
    list_head* l = list_init(0, reverse_compare, nullptr, nullptr);
    for (std::uintptr_t k : {2u, 7u, 4u, 7u}) ordered_insert(l, k);
    EXPECT_EQ(contents(l), (std::vector<std::uintptr_t>{7, 4, 2}));
    list_free(l);
}

TEST(List, DeleteUnderCursorDuringWalkAndCallbacks) {
    freed_sum = 0;
    user_freed = 0;
    list_head* l = list_init(42, nullptr, free_data, free_user);
    for (std::uintptr_t k = 1; k <= 6; k++) list_add_tail(l, k);
    // Delete the even entries while walking with the cursor.
    l->cur = l->first();
    while (l->cur != l->head()) {
        if (l->cur->data % 2 == 0)
            list_delete(l, l->cur);  // moves the cursor to the next entry
        else
            l->cur = l->cur->next;
    }
    EXPECT_EQ(contents(l), (std::vector<std::uintptr_t>{1, 3, 5}));
    EXPECT_EQ(freed_sum, 2 + 4 + 6);
    EXPECT_EQ(l->count, 3);
    list_free(l);
    EXPECT_EQ(freed_sum, 21);
    EXPECT_EQ(user_freed, 42);
}

}  // namespace
