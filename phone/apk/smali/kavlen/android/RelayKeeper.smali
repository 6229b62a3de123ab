# Keeps the relay program running on a thread of its own: starts it, reads away what it
# writes (an unread pipe would stop it once full), and when it ends starts it again after a
# pause that doubles while it keeps ending early (1 s up to 30 s; a run of 10 s or more starts
# the pause over). stop() ends the program and the thread; no lock is taken: `stopped` and
# `process` are volatile, and each side checks the other's after writing its own, so a
# program started while stop() runs is ended either by stop() or by the thread itself.
.class public Lkavlen/android/RelayKeeper;
.super Ljava/lang/Object;
.source "RelayKeeper.smali"

# interfaces
.implements Ljava/lang/Runnable;


# instance fields
.field private final command:[Ljava/lang/String;

.field private volatile process:Ljava/lang/Process;

.field private volatile stopped:Z

.field private thread:Ljava/lang/Thread;


.method public constructor <init>([Ljava/lang/String;)V
    .registers 2

    invoke-direct {p0}, Ljava/lang/Object;-><init>()V
    iput-object p1, p0, Lkavlen/android/RelayKeeper;->command:[Ljava/lang/String;
    return-void
.end method

.method public start()V
    .registers 3

    new-instance v0, Ljava/lang/Thread;
    const-string v1, "kavlen-relay"
    invoke-direct {v0, p0, v1}, Ljava/lang/Thread;-><init>(Ljava/lang/Runnable;Ljava/lang/String;)V
    iput-object v0, p0, Lkavlen/android/RelayKeeper;->thread:Ljava/lang/Thread;
    invoke-virtual {v0}, Ljava/lang/Thread;->start()V
    return-void
.end method

.method public stop()V
    .registers 3

    const/4 v0, 0x1
    iput-boolean v0, p0, Lkavlen/android/RelayKeeper;->stopped:Z
    iget-object v1, p0, Lkavlen/android/RelayKeeper;->process:Ljava/lang/Process;
    if-eqz v1, :interrupt
    invoke-virtual {v1}, Ljava/lang/Process;->destroy()V

    :interrupt
    iget-object v1, p0, Lkavlen/android/RelayKeeper;->thread:Ljava/lang/Thread;
    if-eqz v1, :done
    invoke-virtual {v1}, Ljava/lang/Thread;->interrupt()V

    :done
    return-void
.end method

# True while the thread runs or will run the program.
.method public isRunning()Z
    .registers 3

    iget-boolean v0, p0, Lkavlen/android/RelayKeeper;->stopped:Z
    if-nez v0, :no
    iget-object v1, p0, Lkavlen/android/RelayKeeper;->thread:Ljava/lang/Thread;
    if-eqz v1, :no
    invoke-virtual {v1}, Ljava/lang/Thread;->isAlive()Z
    move-result v0
    return v0

    :no
    const/4 v0, 0x0
    return v0
.end method

# v0:v1 = the next pause in ms; v2:v3 = when the program started (ns); v4 = scratch; v5 = the
# builder, then the process; v6 = its output; v7 = the read buffer; v8:v9 = the run's length.
.method public run()V
    .registers 11

    const-wide/16 v0, 0x3e8

    :loop
    iget-boolean v4, p0, Lkavlen/android/RelayKeeper;->stopped:Z
    if-nez v4, :end
    invoke-static {}, Ljava/lang/System;->nanoTime()J
    move-result-wide v2

    :try_start
    new-instance v5, Ljava/lang/ProcessBuilder;
    iget-object v6, p0, Lkavlen/android/RelayKeeper;->command:[Ljava/lang/String;
    invoke-direct {v5, v6}, Ljava/lang/ProcessBuilder;-><init>([Ljava/lang/String;)V
    const/4 v4, 0x1
    invoke-virtual {v5, v4}, Ljava/lang/ProcessBuilder;->redirectErrorStream(Z)Ljava/lang/ProcessBuilder;
    invoke-virtual {v5}, Ljava/lang/ProcessBuilder;->start()Ljava/lang/Process;
    move-result-object v5
    iput-object v5, p0, Lkavlen/android/RelayKeeper;->process:Ljava/lang/Process;
    iget-boolean v4, p0, Lkavlen/android/RelayKeeper;->stopped:Z
    if-eqz v4, :read
    invoke-virtual {v5}, Ljava/lang/Process;->destroy()V

    :read
    invoke-virtual {v5}, Ljava/lang/Process;->getInputStream()Ljava/io/InputStream;
    move-result-object v6
    const/16 v4, 0x1000
    new-array v7, v4, [B

    :read_more
    invoke-virtual {v6, v7}, Ljava/io/InputStream;->read([B)I
    move-result v4
    if-gez v4, :read_more

    invoke-virtual {v5}, Ljava/lang/Process;->waitFor()I
    :try_end
    .catch Ljava/lang/Exception; {:try_start .. :try_end} :failed

    :ended
    const/4 v4, 0x0
    iput-object v4, p0, Lkavlen/android/RelayKeeper;->process:Ljava/lang/Process;
    iget-boolean v4, p0, Lkavlen/android/RelayKeeper;->stopped:Z
    if-nez v4, :end

    # A run of 10 s or more starts the pause over.
    invoke-static {}, Ljava/lang/System;->nanoTime()J
    move-result-wide v8
    sub-long/2addr v8, v2
    const-wide v2, 0x2540be400L
    cmp-long v4, v8, v2
    if-ltz v4, :sleep_start
    const-wide/16 v0, 0x3e8

    :sleep_start
    invoke-static {v0, v1}, Ljava/lang/Thread;->sleep(J)V
    :sleep_end
    .catch Ljava/lang/InterruptedException; {:sleep_start .. :sleep_end} :next

    # stop() interrupts the pause; the loop's first check then ends the thread.
    :next
    const-wide/16 v2, 0x2
    mul-long/2addr v0, v2
    const-wide/16 v2, 0x7530
    cmp-long v4, v0, v2
    if-lez v4, :capped
    goto :loop

    :capped
    move-wide v0, v2
    goto :loop

    :failed
    move-exception v4
    goto :ended

    :end
    return-void
.end method
