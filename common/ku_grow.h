/*
 * ku_grow.h - room in a growing array: the one helper for every array of
 * plain records that grows by doubling, through the allocation shim.
 */
#ifndef KU_GROW_H
#define KU_GROW_H

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "ku_alloc.h"

/* Room for one more element in the array *arr of n elements that has room
 * for *cap: when it is full, first_cap slots at first, then twice as many.
 * False for lack of memory (or a size past SIZE_MAX bytes), with the array
 * and *cap as they were. */
template <class T>
inline bool ku_room_for_one(T** arr, size_t n, size_t* cap, size_t first_cap) {
  static_assert(std::is_trivially_copyable<T>::value, "moved by realloc");
  if (n < *cap) return true;
  const size_t nc = *cap ? *cap * 2 : first_cap;
  if (nc < *cap || nc > SIZE_MAX / sizeof(T)) return false;
  T* grown = static_cast<T*>(ku_realloc(*arr, nc * sizeof(T)));
  if (grown == NULL) return false;
  *arr = grown;
  *cap = nc;
  return true;
}

#endif /* KU_GROW_H */
