# The foreground service that keeps the relay program running while the computer shares the
# phone's connection. Android keeps a foreground service alive and shows its notification for
# as long as it runs; the notification's Stop action (or "am stopservice") ends the service,
# and with it the relay.
#
# The relay is nativeLibraryDir/libkavlenrelay.so, run with its listening port and its log
# folder (the app's files folder). A start while the relay already runs only renews the
# notification.
.class public Lkavlen/android/RelayService;
.super Landroid/app/Service;
.source "RelayService.smali"


# instance fields
.field private keeper:Lkavlen/android/RelayKeeper;


.method public constructor <init>()V
    .registers 1

    invoke-direct {p0}, Landroid/app/Service;-><init>()V
    return-void
.end method

# Starts the service from `context`, in the foreground from Android 8 on.
.method public static start(Landroid/content/Context;)V
    .registers 4

    new-instance v0, Landroid/content/Intent;
    const-class v1, Lkavlen/android/RelayService;
    invoke-direct {v0, p0, v1}, Landroid/content/Intent;-><init>(Landroid/content/Context;Ljava/lang/Class;)V
    sget v1, Landroid/os/Build$VERSION;->SDK_INT:I
    const/16 v2, 0x1a
    if-lt v1, v2, :before_channels
    invoke-static {p0}, Lkavlen/android/RelayService;->createChannel(Landroid/content/Context;)V
    invoke-virtual {p0, v0}, Landroid/content/Context;->startForegroundService(Landroid/content/Intent;)Landroid/content/ComponentName;
    return-void

    :before_channels
    invoke-virtual {p0, v0}, Landroid/content/Context;->startService(Landroid/content/Intent;)Landroid/content/ComponentName;
    return-void
.end method

# The notification channel, from Android 8 on; creating it again changes nothing.
.method public static createChannel(Landroid/content/Context;)V
    .registers 5

    new-instance v0, Landroid/app/NotificationChannel;
    const-string v1, "kavlen"
    const-string v2, "Connection sharing"
    const/4 v3, 0x2
    invoke-direct {v0, v1, v2, v3}, Landroid/app/NotificationChannel;-><init>(Ljava/lang/String;Ljava/lang/CharSequence;I)V
    const-string v1, "notification"
    invoke-virtual {p0, v1}, Landroid/content/Context;->getSystemService(Ljava/lang/String;)Ljava/lang/Object;
    move-result-object v1
    check-cast v1, Landroid/app/NotificationManager;
    invoke-virtual {v1, v0}, Landroid/app/NotificationManager;->createNotificationChannel(Landroid/app/NotificationChannel;)V
    return-void
.end method

# The relay's command line: the program and its log folder (it listens on its own ports).
.method public relayCommand()[Ljava/lang/String;
    .registers 6

    const/4 v0, 0x3
    new-array v0, v0, [Ljava/lang/String;
    new-instance v1, Ljava/lang/StringBuilder;
    invoke-direct {v1}, Ljava/lang/StringBuilder;-><init>()V
    invoke-virtual {p0}, Lkavlen/android/RelayService;->getApplicationInfo()Landroid/content/pm/ApplicationInfo;
    move-result-object v2
    iget-object v2, v2, Landroid/content/pm/ApplicationInfo;->nativeLibraryDir:Ljava/lang/String;
    invoke-virtual {v1, v2}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    const-string v2, "/libkavlenrelay.so"
    invoke-virtual {v1, v2}, Ljava/lang/StringBuilder;->append(Ljava/lang/String;)Ljava/lang/StringBuilder;
    invoke-virtual {v1}, Ljava/lang/StringBuilder;->toString()Ljava/lang/String;
    move-result-object v1
    const/4 v3, 0x0
    aput-object v1, v0, v3
    const-string v1, "--log-dir"
    const/4 v3, 0x1
    aput-object v1, v0, v3
    invoke-virtual {p0}, Lkavlen/android/RelayService;->getFilesDir()Ljava/io/File;
    move-result-object v1
    invoke-virtual {v1}, Ljava/io/File;->getAbsolutePath()Ljava/lang/String;
    move-result-object v1
    const/4 v3, 0x2
    aput-object v1, v0, v3
    return-object v0
.end method

# The ongoing notification: what the phone is doing, and the action that stops it.
.method public buildNotification()Landroid/app/Notification;
    .registers 7

    sget v0, Landroid/os/Build$VERSION;->SDK_INT:I
    const/16 v1, 0x1a
    if-lt v0, v1, :plain_builder
    # A sticky restart comes without the activity: the channel must exist here too.
    invoke-static {p0}, Lkavlen/android/RelayService;->createChannel(Landroid/content/Context;)V
    new-instance v1, Landroid/app/Notification$Builder;
    const-string v2, "kavlen"
    invoke-direct {v1, p0, v2}, Landroid/app/Notification$Builder;-><init>(Landroid/content/Context;Ljava/lang/String;)V
    goto :fill

    :plain_builder
    new-instance v1, Landroid/app/Notification$Builder;
    invoke-direct {v1, p0}, Landroid/app/Notification$Builder;-><init>(Landroid/content/Context;)V

    :fill
    # android.R.drawable.stat_notify_sync
    const v2, 0x0108007c
    invoke-virtual {v1, v2}, Landroid/app/Notification$Builder;->setSmallIcon(I)Landroid/app/Notification$Builder;
    const-string v2, "Kavlen"
    invoke-virtual {v1, v2}, Landroid/app/Notification$Builder;->setContentTitle(Ljava/lang/CharSequence;)Landroid/app/Notification$Builder;
    const-string v2, "Your computer is sharing this phone's connection."
    invoke-virtual {v1, v2}, Landroid/app/Notification$Builder;->setContentText(Ljava/lang/CharSequence;)Landroid/app/Notification$Builder;
    const/4 v2, 0x1
    invoke-virtual {v1, v2}, Landroid/app/Notification$Builder;->setOngoing(Z)Landroid/app/Notification$Builder;

    new-instance v2, Landroid/content/Intent;
    const-class v3, Lkavlen/android/RelayService;
    invoke-direct {v2, p0, v3}, Landroid/content/Intent;-><init>(Landroid/content/Context;Ljava/lang/Class;)V
    const-string v3, "kavlen.android.STOP"
    invoke-virtual {v2, v3}, Landroid/content/Intent;->setAction(Ljava/lang/String;)Landroid/content/Intent;
    # PendingIntent.FLAG_IMMUTABLE from Android 6 on, where it exists.
    const/4 v3, 0x0
    const/16 v4, 0x17
    if-lt v0, v4, :flags_set
    const/high16 v3, 0x4000000

    :flags_set
    const/4 v4, 0x0
    invoke-static {p0, v4, v2, v3}, Landroid/app/PendingIntent;->getService(Landroid/content/Context;ILandroid/content/Intent;I)Landroid/app/PendingIntent;
    move-result-object v2
    # android.R.drawable.ic_menu_close_clear_cancel
    const v3, 0x01080038
    const-string v4, "Stop"
    invoke-virtual {v1, v3, v4, v2}, Landroid/app/Notification$Builder;->addAction(ILjava/lang/CharSequence;Landroid/app/PendingIntent;)Landroid/app/Notification$Builder;

    invoke-virtual {v1}, Landroid/app/Notification$Builder;->build()Landroid/app/Notification;
    move-result-object v1
    return-object v1
.end method

.method public onBind(Landroid/content/Intent;)Landroid/os/IBinder;
    .registers 3

    const/4 v0, 0x0
    return-object v0
.end method

.method public onStartCommand(Landroid/content/Intent;II)I
    .registers 9

    if-eqz p1, :foreground
    invoke-virtual {p1}, Landroid/content/Intent;->getAction()Ljava/lang/String;
    move-result-object v0
    const-string v1, "kavlen.android.STOP"
    invoke-virtual {v1, v0}, Ljava/lang/String;->equals(Ljava/lang/Object;)Z
    move-result v0
    if-eqz v0, :foreground
    invoke-virtual {p0}, Lkavlen/android/RelayService;->stopSelf()V
    const/4 v0, 0x2
    return v0

    :foreground
    # Every start in the foreground must be answered with startForeground, within seconds.
    invoke-virtual {p0}, Lkavlen/android/RelayService;->buildNotification()Landroid/app/Notification;
    move-result-object v0
    const/4 v1, 0x1
    sget v2, Landroid/os/Build$VERSION;->SDK_INT:I
    const/16 v3, 0x1d
    if-ge v2, v3, :typed
    invoke-virtual {p0, v1, v0}, Lkavlen/android/RelayService;->startForeground(ILandroid/app/Notification;)V
    goto :relay

    :typed
    # ServiceInfo.FOREGROUND_SERVICE_TYPE_CONNECTED_DEVICE
    const/16 v2, 0x10
    invoke-virtual {p0, v1, v0, v2}, Lkavlen/android/RelayService;->startForeground(ILandroid/app/Notification;I)V

    :relay
    iget-object v0, p0, Lkavlen/android/RelayService;->keeper:Lkavlen/android/RelayKeeper;
    if-eqz v0, :new_keeper
    invoke-virtual {v0}, Lkavlen/android/RelayKeeper;->isRunning()Z
    move-result v1
    if-nez v1, :started

    :new_keeper
    new-instance v0, Lkavlen/android/RelayKeeper;
    invoke-virtual {p0}, Lkavlen/android/RelayService;->relayCommand()[Ljava/lang/String;
    move-result-object v1
    invoke-direct {v0, v1}, Lkavlen/android/RelayKeeper;-><init>([Ljava/lang/String;)V
    iput-object v0, p0, Lkavlen/android/RelayService;->keeper:Lkavlen/android/RelayKeeper;
    invoke-virtual {v0}, Lkavlen/android/RelayKeeper;->start()V

    :started
    # Restarted by the system if it ever ends the service for memory.
    const/4 v0, 0x1
    return v0
.end method

.method public onDestroy()V
    .registers 3

    iget-object v0, p0, Lkavlen/android/RelayService;->keeper:Lkavlen/android/RelayKeeper;
    if-eqz v0, :done
    invoke-virtual {v0}, Lkavlen/android/RelayKeeper;->stop()V
    const/4 v0, 0x0
    iput-object v0, p0, Lkavlen/android/RelayService;->keeper:Lkavlen/android/RelayKeeper;

    :done
    invoke-super {p0}, Landroid/app/Service;->onDestroy()V
    return-void
.end method
