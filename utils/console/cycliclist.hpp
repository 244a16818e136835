// Cycliclist<T>: a doubly linked ring. The successor of the last element is
// the first and the predecessor of the first is the last, so walks in
// either direction never run off the end. end() stands on the last element
// (an inclusive end).
#pragma once

#include <functional>
#include <vector>

template <typename NodeT>
class ListIter {
public:
    explicit ListIter(NodeT* node = nullptr) : node_(node) {}

    NodeT* operator->() const { return node_; }
    NodeT* get() const { return node_; }

    // Moves to the next (previous) node and returns this iterator, moved.
    ListIter& operator++(int) {
        if (node_) node_ = node_->next();
        return *this;
    }
    ListIter& operator--(int) {
        if (node_) node_ = node_->prev();
        return *this;
    }

    // A new iterator n nodes further on (back for negative n).
    ListIter operator+(int n) const {
        NodeT* p = node_;
        if (p == nullptr) return ListIter(nullptr);
        for (; n > 0; --n) p = p->next();
        for (; n < 0; ++n) p = p->prev();
        return ListIter(p);
    }
    ListIter operator-(int n) const { return *this + (-n); }

    bool operator==(const ListIter& other) const { return node_ == other.node_; }
    bool operator!=(const ListIter& other) const { return node_ != other.node_; }

private:
    NodeT* node_;
};

template <typename T>
class Cycliclist {
public:
    class Node {
    public:
        explicit Node(const T& v) : value(v) {}
        Node* next() const { return next_; }
        Node* prev() const { return prev_; }

        T value;

    private:
        friend class Cycliclist;
        Node* prev_ = nullptr;
        Node* next_ = nullptr;
    };
    using iterator = ListIter<Node>;

    Cycliclist() = default;
    ~Cycliclist() { clear(); }
    Cycliclist(const Cycliclist&) = delete;
    Cycliclist& operator=(const Cycliclist&) = delete;

    void push_back(const T& value) {
        Node* node = new Node(value);
        if (first_ == nullptr) {
            node->prev_ = node;
            node->next_ = node;
            first_ = last_ = node;
        } else {
            node->next_ = first_;
            node->prev_ = last_;
            last_->next_ = node;
            first_->prev_ = node;
            last_ = node;
        }
        ++size_;
    }

    bool isEmpty() const { return size_ == 0; }
    int size() const { return size_; }
    iterator begin() const { return iterator(first_); }
    iterator end() const { return iterator(last_); }

    // Element at begin + index, wrapping around; the list must not be empty.
    T& operator[](int index) { return (begin() + (index % size_))->value; }

    // Iterators on every element, first to last, for which pred is true.
    std::vector<iterator> filter(const std::function<bool(iterator)>& pred) const {
        std::vector<iterator> out;
        if (first_ == nullptr) return out;
        Node* p = first_;
        do {
            if (pred(iterator(p))) out.push_back(iterator(p));
            p = p->next_;
        } while (p != first_);
        return out;
    }

    void clear() {
        if (first_ != nullptr) {
            Node* p = first_->next_;
            first_->next_ = nullptr;  // open the ring
            while (p != nullptr) {
                Node* next = p->next_;
                delete p;
                p = next;
            }
        }
        first_ = last_ = nullptr;
        size_ = 0;
    }

private:
    Node* first_ = nullptr;
    Node* last_ = nullptr;
    int size_ = 0;
};
