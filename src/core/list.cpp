#include "core/list.h"

#include <new>

list_head* list_init(std::uintptr_t user_data, list_compare_fn compare,
                     list_free_fn free_data, list_free_fn free_user) {
    auto* l = new (std::nothrow) list_head;
    if (l == nullptr) return nullptr;
    l->sentinel.next = l->sentinel.prev = &l->sentinel;
    l->sentinel.data = 0;
    l->cur = &l->sentinel;
    l->count = 0;
    l->user_data = user_data;
    l->compare = compare;
    l->free_data = free_data;
    l->free_user = free_user;
    return l;
}

static list_entry* insert_before(list_head* l, list_entry* at, std::uintptr_t data) {
    auto* e = new (std::nothrow) list_entry;
    if (e == nullptr) return nullptr;
    e->data = data;
    e->next = at;
    e->prev = at->prev;
    at->prev->next = e;
    at->prev = e;
    l->count++;
    return e;
}

list_entry* list_add_tail(list_head* l, std::uintptr_t data) {
    return insert_before(l, l->head(), data);
}

list_entry* list_add_cur(list_head* l, std::uintptr_t data) {
    return insert_before(l, l->cur, data);
}

list_entry* list_find(list_head* l, std::uintptr_t key) {
    for (l->cur = l->first(); l->cur != l->head(); l->cur = l->cur->next) {
        if (l->compare != nullptr) {
            int c = l->compare(l->cur->data, key);
            if (c == 0) return l->cur;
            if (c > 0) return nullptr;
        } else {
            auto d = static_cast<std::uint32_t>(l->cur->data);
            auto k = static_cast<std::uint32_t>(key);
            if (d == k) return l->cur;
            if (k < d) return nullptr;
        }
    }
    return nullptr;
}

void list_delete(list_head* l, list_entry* e) {
    if (l->free_data != nullptr) l->free_data(e->data);
    if (l->cur == e) l->cur = e->next;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    l->count--;
    delete e;
}

void list_free(list_head* l) {
    if (l == nullptr) return;
    while (l->first() != l->head()) list_delete(l, l->first());
    if (l->free_user != nullptr) l->free_user(l->user_data);
    delete l;
}
