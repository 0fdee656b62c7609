// Canonical forms of zone and record names and of record types: every name comparison of the
// DNS tools goes through these.
#pragma once

#include <string>
#include <string_view>

namespace zonewarden::dns {

// A host or zone name trimmed of white space, lower-cased and stripped of
// one trailing dot: "Example.COM." becomes "example.com", "a.." becomes
// "a.". Only ASCII letters are lowered: DNS names compare without regard to
// ASCII case only, and a non-ASCII letter never becomes an ASCII one here.
std::string canonHost(std::string_view s);

// The record name a request addresses in a zone: a bare label is put under
// the zone ("app" in example.com is "app.example.com"), the zone itself and
// names already under it stay, and a dotted name outside the zone is left
// as it is ("a.b" stays "a.b"). "@" is an ordinary label.
std::string canonRecordName(std::string_view zone, std::string_view name);

// A record type as requests and digests use it: trimmed, ASCII letters in
// upper case ("aaaa " becomes "AAAA").
std::string canonType(std::string_view type);

}  // namespace zonewarden::dns
