// The look-up behind every streamed GET. It used to take seven statements (the row, then
// protocolInfo for the MIME type, protocolInfo again for the DLNA features, the duration, each
// through the objects that publish the resource); the file server asks once per request, so it
// is one statement here.
#include "Internal.h"

using namespace veltroy;

int Veltroy::GetStreamResource(int resId, int durationResId, QLMStreamResource* out) {
  // Nothing read here depends on pending child counts.
  Lock l(*s_, Lock::KeepPending);
  if (!out) return QLM_BAD_ARGUMENT;
  // An attribute of the first res element (by object row, then entry order) that publishes the
  // resource, in an object whose main resource it is or whose main resource is its parent
  // (thumbnails, captions, album art), as GetResPropertyWithResID reads it.
  Stmt st = s_->q(
      "SELECT r.provider, r.path, r.type, "
      "(SELECT a.value FROM objects o JOIN props e ON e.set_id = o.orid AND e.res = r.id AND e.info = ?2 "
      "JOIN props a ON a.parent = e.entry AND a.set_id = e.set_id AND a.info = ?3 AND a.value IS NOT NULL "
      "WHERE o.ref IS NULL AND o.res >= 0 AND (o.res = r.id OR o.res = (SELECT parent FROM res WHERE id = r.id "
      "AND parent >= 0)) ORDER BY o.orid, e.entry, a.entry LIMIT 1), "
      "(SELECT a.value FROM objects o JOIN props e ON e.set_id = o.orid AND e.res = ?5 AND e.info = ?2 "
      "JOIN props a ON a.parent = e.entry AND a.set_id = e.set_id AND a.info = ?4 AND a.value IS NOT NULL "
      "WHERE o.ref IS NULL AND o.res >= 0 AND (o.res = ?5 OR o.res = (SELECT parent FROM res WHERE id = ?5 "
      "AND parent >= 0)) ORDER BY o.orid, e.entry, a.entry LIMIT 1), "
      "(SELECT f.path FROM folders f WHERE f.id = r.folder) "
      "FROM res r WHERE r.id = ?1");
  if (!st) return QLM_DB_BEGINQRY_FAIL;
  st.bind(1, resId).bind(2, resPropertyId).bind(3, protocolInfoPropertyId).bind(4, durationPropertyId);
  st.bind(5, durationResId);
  if (!st.row()) return QLM_NOT_FOUND;
  *out = QLMStreamResource();
  out->providerId = st.i(0);
  out->path = st.str(1);
  out->type = st.i(2);
  out->protocolInfo = st.str(3);
  out->duration = st.str(4);
  out->folder = st.str(5);
  return QLM_OK;
}
