// COwningList: a CLinkList that owns its elements. The public API hands out the plain list
// (GetFiles(), GetWares(), ...), so callers keep adding and walking as before; what the
// list still holds when it is cleared or destroyed is released exactly once, here.
#ifndef ZEP_LIBRARY_OWNINGLIST_H
#define ZEP_LIBRARY_OWNINGLIST_H

#include "lists.h"

namespace zep {

template <class T>
class COwningList {
  public:
    COwningList() = default;
    ~COwningList() { Clear(); }
    COwningList(const COwningList&) = delete;
    COwningList& operator=(const COwningList&) = delete;

    CLinkList<T>& list() { return m_list; }
    const CLinkList<T>& list() const { return m_list; }
    CLinkList<T>* operator->() { return &m_list; }
    const CLinkList<T>* operator->() const { return &m_list; }

    // Takes ownership of `element` and appends it.
    void Adopt(T* element) { m_list.push_back(element); }
    // Unlinks `element` and releases it.
    void Release(T* element) {
        m_list.remove(element, true);
        delete element;
    }
    // Releases every element and empties the list.
    void Clear() {
        for (CListNode<T>* node = m_list.Front(); node; node = node->next) delete node->data;
        m_list.destroy();
    }

  private:
    CLinkList<T> m_list;
};

}  // namespace zep

#endif  // ZEP_LIBRARY_OWNINGLIST_H
