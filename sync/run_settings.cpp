/*
 * Converts a profile's fields one by one into standard-library values, working out the module, the
 * remote path and the snapshot flag from several fields at once.
 */
#include "sync/run_settings.h"

#include "profiles/profile.h"

KRRunSettings KRRunSettings::of(const KRProfile& profile)
{
    const auto utf8 = [](const QString& text) { return text.toStdString(); };
    KRRunSettings settings;
    settings.server = utf8(profile.d_server());
    settings.port = profile.d_port();
    settings.username = utf8(profile.d_username());
    settings.password = utf8(profile.d_password());
    settings.module = utf8(profile.d_module());
    // The module is chosen when the profile starts; a restore may run for a stopped profile.
    if (!profile.d_usingSSH() && settings.module.empty())
        settings.module = utf8(KRProfile::moduleOf(profile.d_remoteDir()));
    // The daemon path comes from the same d_remoteDir as the fallback module above, so the two
    // must be split by matching rules.
    settings.remoteDir
        = profile.d_usingSSH() ? utf8(profile.d_remoteDir()) : utf8(KRProfile::pathInModule(profile.d_remoteDir()));
    settings.localDir = utf8(profile.d_localDir());
    settings.usingSSH = profile.d_usingSSH();
    settings.makesSnapshots = profile.d_mode() == KRProfile::Backup && profile.d_snapshot();
    // Without SSH or without a key in use the string stays empty and getPrivateKey is not called.
    if (profile.d_usingSSH() && profile.d_privateKey())
        settings.privateKey = utf8(profile.getPrivateKey());
    settings.propagateDeletion = profile.d_propagateDeletion();
    settings.maxDelete = profile.d_maxDelete();
    settings.deletionLimitLifted = profile.d_deletionLimitLifted();
    settings.localWasMountPoint = profile.d_localMountPoint();
    settings.downloadLimit = profile.d_downloadLimit();
    settings.uploadLimit = profile.d_uploadLimit();
    settings.excludePatterns = utf8(profile.d_excludePatterns());
    settings.includePatterns = utf8(profile.d_includePatterns());
    // No value is kept apart from an empty name: KRRunTarget::choose refuses an incremental
    // snapshot run only when there is none.
    if (profile.d_lastSnapshot())
        settings.lastSnapshot = utf8(*profile.d_lastSnapshot());
    return settings;
}
