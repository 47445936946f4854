// The proxy's visit lines and shield blocks as the front link carries them
// and back: the link keeps records of its own so its wire form does not
// change when the proxy's types do.
#pragma once

#include "qvd/frontlink/records.h"
#include "qvd/proxy/shield.h"
#include "qvd/proxy/visitor_log.h"

namespace qv::frontlink {

inline Block ToLink(const proxy::Block& b) { return {b.project, b.visitor, b.rule, b.until}; }
inline proxy::Block ToProxy(const Block& b) { return {b.project, b.visitor, b.rule, b.until}; }
inline VisitorLine ToLink(const proxy::VisitorLine& l) {
  return {l.time, l.hostname, l.visitor_ip, l.method, l.status, l.bytes, l.duration};
}
inline proxy::VisitorLine ToProxy(const VisitorLine& l) {
  return {l.time, l.hostname, l.visitor_ip, l.method, l.status, l.bytes, l.duration};
}
inline Visit ToLink(const proxy::AppVisit& v) { return {v.app, ToLink(v.line)}; }
inline proxy::AppVisit ToProxy(const Visit& v) { return {v.project, ToProxy(v.line)}; }

}  // namespace qv::frontlink
