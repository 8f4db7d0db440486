// The class and the type of a data member pointer, for the tables whose rows
// name a field once (&Record::field): the column tables and the JSON field
// tables take the record type from it.
#pragma once

namespace zoq::core {

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using Class = C;
    using Type = T;
};
template <auto M>
using ClassOf = typename MemberOf<decltype(M)>::Class;

}  // namespace zoq::core
