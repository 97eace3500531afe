/* Audit-log library of the platform: records of network services. */
#ifndef ZQAUDITLOG_H
#define ZQAUDITLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * zq_audit_net_v2:
 * @category: the record's category
 * @user: (nullable): the user the record is about, or NULL for none
 * @remote_addr: (nullable): the client's address, or NULL for none
 * @port: the client's port, or 0 for none
 * @event: the event's text
 * @details: the event's details
 *
 * Records one audit event. The strings are only read during the call.
 *
 * Returns: 0 when the record was written, -1 otherwise.
 */
int zq_audit_net_v2 (int            category,
                     const char    *user,
                     const char    *remote_addr,
                     unsigned short port,
                     const char    *event,
                     const char    *details);

#ifdef __cplusplus
}
#endif

#endif /* ZQAUDITLOG_H */
