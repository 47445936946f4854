// Every route handler, by the file that holds it. The route table names
// these functions themselves, so a row whose handler is misspelt or gone
// fails to compile instead of answering 404 at run time.
#pragma once

#include "core/api/route_table.h"

namespace qv::api::kit {

// handlers.cpp: dashboard tickets, host status and notice, apps, their
// reads and jobs, the online address, front doors, an app's hosted
// backend, sizes and priority, paired machines, and the routes whose
// family is not served yet.
Answer hUITicket(Req& r);
Answer hUITicketState(Req& r);
Answer hStatus(Req& r);
Answer hNotice(Req& r);
Answer hAcceptNotice(Req& r);
Answer hSelftest(Req& r);
Answer hProjects(Req& r);
Answer hProject(Req& r);
Answer hProjectPassword(Req& r);
Answer hVisibility(Req& r);
Answer hOnline(Req& r);
Answer hOffline(Req& r);
Answer hDeleteProject(Req& r);
Answer hSetUpdates(Req& r);
Answer hPublish(Req& r);
Answer hUndo(Req& r);
Answer hPreview(Req& r);
Answer hReleases(Req& r);
Answer hLogs(Req& r);
Answer hVisitors(Req& r);
Answer hScheduledJobs(Req& r);
Answer hJob(Req& r);
Answer hCancelJob(Req& r);
Answer hRemote(Req& r);
Answer hSetRemote(Req& r);
Answer hDisableRemote(Req& r);
Answer hSetRemoteDomain(Req& r);
Answer hRemoveRemoteDomain(Req& r);
Answer hApproveRemoteDomain(Req& r);
Answer hCloudflareKey(Req& r);
Answer hTailscaleKey(Req& r);
Answer hLogin(Req& r);
Answer hLoginState(Req& r);
Answer hFrontdoors(Req& r);
Answer hFrontdoorSetup(Req& r);
Answer hFrontdoorSignOut(Req& r);
Answer hBackend(Req& r);
Answer hSetBackend(Req& r);
Answer hBackendKeys(Req& r);
Answer hRotateBackendKey(Req& r);
Answer hBackendAuth(Req& r);
Answer hSetBackendAuth(Req& r);
Answer hSetBackendProvider(Req& r);
Answer hBackendStorage(Req& r);
Answer hSetBackendStorage(Req& r);
Answer hBackendRealtime(Req& r);
Answer hSetBackendRealtime(Req& r);
Answer hBackendFunctions(Req& r);
Answer hSetBackendFunctions(Req& r);
Answer hBackendImport(Req& r);
Answer hBackendImportStatus(Req& r);
Answer hSetResources(Req& r);
Answer hDefaultResources(Req& r);
Answer hSetPriority(Req& r);
Answer hMakeRoom(Req& r);
Answer hEndMakeRoom(Req& r);
Answer hMachines(Req& r);
Answer hMachineCode(Req& r);
Answer hJoinMachine(Req& r);
Answer hSetMachine(Req& r);
Answer hRemoveMachine(Req& r);
Answer hMachineCard(Req& r);
Answer hSetPairing(Req& r);
Answer hUpdateMachines(Req& r);
Answer hMachineUpdate(Req& r);
Answer hUnpaired(Req& r);
Answer hPutMachineBackup(Req& r);
Answer hGetMachineBackup(Req& r);
Answer hDeleteMachineBackup(Req& r);
Answer hListMachineBackups(Req& r);
Answer hMachineBackupsFree(Req& r);
Answer hDeleteStored(Req& r);
Answer hOAuthRequest(Req& r);
Answer hApproveOAuth(Req& r);
Answer hRefuseOAuth(Req& r);
Answer hAlerts(Req& r);
Answer hSetAlertKind(Req& r);
Answer hTestAlert(Req& r);
Answer hSendAlert(Req& r);
Answer hHealth(Req& r);
Answer hProjectHealth(Req& r);
Answer hWatch(Req& r);
Answer hWatchOn(Req& r);
Answer hWatchOff(Req& r);
Answer hEmail(Req& r);
Answer hSetEmail(Req& r);
Answer hTestEmail(Req& r);
Answer hRemoveEmail(Req& r);
Answer hSendingDomains(Req& r);
Answer hAddSendingDomain(Req& r);
Answer hCheckSendingDomain(Req& r);
Answer hRemoveSendingDomain(Req& r);
Answer hAppMailDomain(Req& r);
Answer hSetAppMailDomain(Req& r);

// uploads.cpp
Answer hUpload(Req& r);
Answer hUploadRemove(Req& r);
Answer hPartsStart(Req& r);
Answer hPartsPut(Req& r);
Answer hPartsGet(Req& r);
Answer hPartsDone(Req& r);
Answer hPartsDelete(Req& r);

// project_routes.cpp
Answer hAddProject(Req& r);
Answer hAppGitToken(Req& r);
Answer hSetAppGitToken(Req& r);
Answer hDeleteAppGitToken(Req& r);

// key_routes.cpp
Answer hSetKey(Req& r);
Answer hListKeys(Req& r);
Answer hDeleteKey(Req& r);

// database_routes.cpp
Answer hSetDatabase(Req& r);
Answer hSQL(Req& r);
Answer hDBConnect(Req& r);
Answer hStudio(Req& r);

// backup_routes.cpp
Answer hPlaces(Req& r);
Answer hAddPlace(Req& r);
Answer hRemovePlace(Req& r);
Answer hRecoveryKey(Req& r);
Answer hRecoveryKeySaved(Req& r);
Answer hProtection(Req& r);
Answer hSetProtection(Req& r);
Answer hBackups(Req& r);
Answer hBackUpNow(Req& r);
Answer hCheckBackups(Req& r);
Answer hRestore(Req& r);
Answer hEnterRecoveryKey(Req& r);
Answer hFoundBackups(Req& r);
Answer hRestoreNew(Req& r);
Answer hRemoveFoundBackups(Req& r);

// event_routes.cpp
Answer hEvents(Req& r);

// lan_routes.cpp
Answer hLAN(Req& r);
Answer hLANOn(Req& r);
Answer hLANOff(Req& r);
Answer hLANCA(Req& r);
Answer hLANMount(Req& r);
Answer hLANUnmount(Req& r);
Answer hBlocked(Req& r);
Answer hSetShield(Req& r);
Answer hUnblock(Req& r);

// host_routes.cpp
Answer hUpdate(Req& r);
Answer hStartUpdate(Req& r);
Answer hSetHostService(Req& r);

// token_routes.cpp
Answer hTokens(Req& r);
Answer hCreateToken(Req& r);
Answer hRevokeToken(Req& r);
Answer hRevokedTokens(Req& r);
Answer hDismissRevoked(Req& r);

// domain_routes.cpp
Answer hDomains(Req& r);
Answer hAddDomain(Req& r);
Answer hSaveDomain(Req& r);
Answer hApproveDomain(Req& r);
Answer hRemoveDomain(Req& r);
Answer hSetTailscaleAddress(Req& r);
Answer hListDomainMove(Req& r);
Answer hApplyDomainMove(Req& r);

// ask_routes.cpp
Answer hApprovals(Req& r);
Answer hApproval(Req& r);
Answer hApproveAsk(Req& r);
Answer hRefuseAsk(Req& r);

// agent_routes.cpp, activity.cpp
Answer hAgentPrompt(Req& r);
Answer hActivity(Req& r);

}  // namespace qv::api::kit
