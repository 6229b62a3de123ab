// Runs the package's launcher code (classes.dex, turned into Java classes) against a stand-in of
// the few Android classes it uses, with a real relay process: a shell script that records how it
// was started and waits. Checks what the activity and the service ask of the system on a current
// and an old Android, that the relay is started with its port and log folder, started again when
// it dies, started only once, and ended with the service.
//
//   java -cp launcher.jar:stand-in LauncherCheck WORK_FOLDER
import android.app.Notification;
import android.content.Context;
import android.content.Intent;
import android.os.Build;
import android.os.Bundle;
import java.io.File;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import kavlen.android.Kavlen;
import kavlen.android.RelayService;

public final class LauncherCheck {
  private static int failures = 0;
  private static final long WAIT_MS = 15000;

  private static void check(boolean ok, String what) {
    System.out.println((ok ? "ok   " : "FAIL ") + what);
    if (!ok) failures++;
  }

  private static List<String> lines(File file) throws Exception {
    return file.exists() ? Files.readAllLines(file.toPath()) : new ArrayList<>();
  }

  // The relay's start lines, once there are at least `count` (or what there is at the bound).
  private static List<String> awaitStarts(File file, int count) throws Exception {
    long end = System.currentTimeMillis() + WAIT_MS;
    List<String> got = lines(file);
    while (got.size() < count && System.currentTimeMillis() < end) {
      Thread.sleep(20);  // polling a file the other process writes; bounded by WAIT_MS
      got = lines(file);
    }
    return got;
  }

  private static boolean awaitEnd(long pid) throws Exception {
    long end = System.currentTimeMillis() + WAIT_MS;
    while (System.currentTimeMillis() < end) {
      if (ProcessHandle.of(pid).map(p -> !p.isAlive()).orElse(true)) return true;
      Thread.sleep(20);
    }
    return false;
  }

  private static Object field(Object owner, String name) throws Exception {
    Field f = owner.getClass().getDeclaredField(name);
    f.setAccessible(true);
    return f.get(owner);
  }

  private static Kavlen startActivity() throws Exception {
    Kavlen activity = new Kavlen();
    Method onCreate = Kavlen.class.getDeclaredMethod("onCreate", Bundle.class);
    onCreate.setAccessible(true);
    onCreate.invoke(activity, (Object) null);
    return activity;
  }

  private static long pidOf(String startLine) {
    return Long.parseLong(startLine.substring(0, startLine.indexOf(' ')));
  }

  public static void main(String[] args) throws Exception {
    File work = new File(args[0]);
    File lib = new File(work, "lib");
    File files = new File(work, "files");
    lib.mkdirs();
    files.mkdirs();
    File relay = new File(lib, "libkavlenrelay.so");
    Files.writeString(relay.toPath(),
        "#!/bin/sh\necho \"$$ $0 $*\" >> \"$2/starts\"\nexec sleep 600\n");
    Files.setPosixFilePermissions(relay.toPath(), PosixFilePermissions.fromString("rwx------"));
    Context.applicationInfo.nativeLibraryDir = lib.getAbsolutePath();
    Context.filesDir = files;
    File starts = new File(files, "starts");
    String expectedCommand = relay.getAbsolutePath() + " --log-dir " + files.getAbsolutePath();

    // Android 14.
    Build.VERSION.SDK_INT = 34;
    Kavlen activity = startActivity();
    check(activity.created && activity.finished, "activity: created, then finished at once");
    check(Context.foregroundStarts.size() == 1 && Context.plainStarts.isEmpty()
            && Context.foregroundStarts.get(0).target == RelayService.class,
        "activity: the relay service started in the foreground");
    check(Context.notifications.channels.size() == 1
            && Context.notifications.channels.get(0).id.equals("kavlen")
            && Context.notifications.channels.get(0).importance == 2,
        "activity: notification channel \"kavlen\" of low importance");

    RelayService service = new RelayService();
    int result = service.onStartCommand(Context.foregroundStarts.get(0), 0, 1);
    check(result == 1, "service: sticky (START_STICKY)");
    Notification n = service.foregroundNotification;
    check(service.foregroundId == 1 && service.foregroundType == 0x10,
        "service: in the foreground as a connectedDevice service");
    check(n != null && "kavlen".equals(n.channel) && n.ongoing && n.smallIcon == 0x0108007c
            && "Kavlen".contentEquals(n.title)
            && "Your computer is sharing this phone's connection.".contentEquals(n.text),
        "service: ongoing notification saying the computer shares the connection");
    check(n != null && n.actionTitles.size() == 1 && "Stop".contentEquals(n.actionTitles.get(0))
            && "kavlen.android.STOP".equals(n.actionIntents.get(0).intent.getAction())
            && n.actionIntents.get(0).intent.target == RelayService.class
            && n.actionIntents.get(0).flags == 0x04000000,
        "service: the notification's Stop action, an immutable intent to the service");

    List<String> started = awaitStarts(starts, 1);
    check(started.size() == 1 && started.get(0).endsWith(" " + expectedCommand),
        "relay: started as PROGRAM --log-dir FILES_FOLDER: " + started);

    Object keeper = field(service, "keeper");
    service.onStartCommand(new Intent(service, RelayService.class), 0, 2);
    check(keeper != null && field(service, "keeper") == keeper,
        "service: a second start keeps the running relay");

    if (!started.isEmpty()) ProcessHandle.of(pidOf(started.get(0))).ifPresent(p -> p.destroyForcibly());
    started = awaitStarts(starts, 2);
    check(started.size() == 2 && started.get(1).endsWith(" " + expectedCommand),
        "relay: started again after it died");

    result = service.onStartCommand(
        new Intent(service, RelayService.class).setAction("kavlen.android.STOP"), 0, 3);
    check(result == 2 && service.stopSelfCalled, "service: Stop action stops the service");
    Thread thread = keeper == null ? null : (Thread) field(keeper, "thread");
    service.onDestroy();
    check(service.destroyed, "service: onDestroy reaches the system's");
    check(started.size() == 2 && awaitEnd(pidOf(started.get(1))), "relay: ended with the service");
    if (thread != null) thread.join(WAIT_MS);
    check(thread != null && !thread.isAlive(), "relay: its keeper thread ended");
    check(lines(starts).size() == 2, "relay: not started again once the service ended");

    // Android 5.1: no channels, no typed foreground services, no immutable intents.
    Build.VERSION.SDK_INT = 22;
    Context.foregroundStarts.clear();
    Context.notifications.channels.clear();
    startActivity();
    check(Context.foregroundStarts.isEmpty() && Context.plainStarts.size() == 1
            && Context.notifications.channels.isEmpty(),
        "Android 5.1: activity starts the service plainly, makes no channel");
    RelayService old = new RelayService();
    old.onStartCommand(Context.plainStarts.get(0), 0, 1);
    n = old.foregroundNotification;
    check(old.foregroundType == -1 && n != null && n.channel == null
            && n.actionIntents.get(0).flags == 0,
        "Android 5.1: foreground without a type, notification without a channel");
    started = awaitStarts(starts, 3);
    check(started.size() == 3, "Android 5.1: relay started");
    old.onDestroy();
    check(started.size() == 3 && awaitEnd(pidOf(started.get(2))), "Android 5.1: relay ended");

    System.out.println(failures == 0 ? "launcher checks passed" : failures + " launcher checks failed");
    System.exit(failures == 0 ? 0 : 1);
  }
}
