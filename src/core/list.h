// The shared list: a doubly linked circular list whose head is also the
// sentinel. Entries carry one data word (a pointer or an unsigned 32-bit
// number). A list searched with list_find is kept in ascending order; after an
// unsuccessful find, list_add_cur inserts the key at its ordered place.
//
// Owns its entries; the free-data callback runs whenever an entry is deleted
// and the free-user-data callback once when the list is freed.
#pragma once

#include <cstdint>

struct list_entry {
    list_entry* next;
    list_entry* prev;
    std::uintptr_t data;
};

using list_compare_fn = int (*)(std::uintptr_t data, std::uintptr_t key);
using list_free_fn = void (*)(std::uintptr_t data);

struct list_head {
    list_entry sentinel;     // sentinel.next is the first entry, .prev the last
    list_entry* cur;         // the cursor; == &sentinel when at the head
    int count;
    std::uintptr_t user_data;
    list_compare_fn compare;
    list_free_fn free_data;
    list_free_fn free_user;

    list_entry* head() { return &sentinel; }
    list_entry* first() { return sentinel.next; }
    list_entry* last() { return sentinel.prev; }
};

// An empty list, or nullptr when memory is short.
list_head* list_init(std::uintptr_t user_data, list_compare_fn compare,
                     list_free_fn free_data, list_free_fn free_user);
// Both return the new entry, or nullptr when memory is short.
list_entry* list_add_tail(list_head* l, std::uintptr_t data);
list_entry* list_add_cur(list_head* l, std::uintptr_t data);  // before the cursor
// Walks from the first entry, leaving the cursor on each entry visited; the
// found entry, or nullptr (cursor on the entry the key belongs before, or on
// the head at the end).
list_entry* list_find(list_head* l, std::uintptr_t key);
void list_delete(list_head* l, list_entry* e);
void list_free(list_head* l);
