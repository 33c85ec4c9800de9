/* Account wizard: proposes server settings from the address's MX records,
 * lets every proposed field be changed (STARTTLS included), and stores the
 * account only after the back end's live login. Publishes
 * webmailClient.openAccountWizard(). Certificate checks are sent on; turning
 * them off takes an explicit, warned choice. */
(function () {
  'use strict';

  var client = window.webmailClient = window.webmailClient || {};
  var f = client.forms;
  var byId = f.byId;

  var el = {};
  var discoveredFor = ''; // the address the fields were last proposed for
  var discovery = null; // the request in flight
  var busy = false;

  function isGmailAddress(address) {
    return /@(gmail|googlemail)\.com$/i.test(address.trim());
  }

  function setGmailHelp(on) {
    el.gmailHelp.style.display = on ? '' : 'none';
    el.passwordLabel.textContent = on ? 'Gmail App Password (16 characters)' : 'Password or Gmail App Password';
  }

  function showDetails(on) {
    el.details.style.display = on ? '' : 'none';
    el.toggle.textContent = on ? 'Hide server settings' : 'Change server settings';
  }

  // Ports decide how TLS starts: implicit on 993 and 465; STARTTLS on 143 and, for
  // sending, on any port but 465 (the back end's rule, told under the port field).
  function imapSecurityOf(port) { return Number(port) === 143 ? 'starttls' : 'ssl'; }
  function smtpSecurityOf(port) { return Number(port) === 465 ? 'ssl' : 'starttls'; }
  function securityLabel(kind) { return kind === 'starttls' ? 'STARTTLS' : 'SSL'; }

  /** The summary tells what will be used, port and security as they stand in the fields. */
  function renderSummary() {
    el.sumImapHost.textContent = el.imapHost.value.trim() || '—';
    el.sumSmtpHost.textContent = el.smtpHost.value.trim() || el.imapHost.value.trim() || '—';
    el.sumImapNote.textContent = '(Port ' + (el.imapPort.value || '993') + ', ' + securityLabel(el.imapSecurity.value) + ')';
    el.sumSmtpNote.textContent = '(Port ' + (el.smtpPort.value || '465') + ', ' + securityLabel(smtpSecurityOf(el.smtpPort.value || 465)) + ')';
  }

  function fillFromDiscovery(r) {
    el.imapHost.value = r.imap_host || '';
    el.imapPort.value = r.imap_port || 993;
    el.imapSecurity.value = Number(r.imap_ssl) === 1 ? 'ssl' : 'starttls';
    el.smtpHost.value = r.smtp_host || '';
    el.smtpPort.value = r.smtp_port || 465;
    renderSummary();
    el.summary.style.display = '';
  }

  var PROVIDER_NAMES = { gmail: 'Gmail', outlook: 'Outlook / Microsoft 365', custom: 'your mail server' };

  function discover() {
    var address = el.email.value.trim();
    if (address === '' || address === discoveredFor) return discovery || Promise.resolve();
    discoveredFor = address;
    setGmailHelp(isGmailAddress(address));
    el.discoveryStatus.textContent = 'Looking up server settings…';
    var asked = address;
    discovery = f.api('discover_mail_settings', { query: { email: address } }).then(function (r) {
      if (asked !== el.email.value.trim()) return;
      fillFromDiscovery(r);
      setGmailHelp(r.provider === 'gmail' || r.requires_app_password === true || isGmailAddress(address));
      el.discoveryStatus.textContent = 'Found settings for ' + (PROVIDER_NAMES[r.provider] || 'your mail server') + '.';
    }, function (e) {
      if (asked !== el.email.value.trim()) return;
      var reply = e.reply || {};
      el.summary.style.display = 'none';
      el.discoveryStatus.textContent = reply.fallback_to_manual ? String(reply.message || e.message) : e.message;
      showDetails(true);
    }).then(function () { discovery = null; });
    return discovery;
  }

  function onCertOptOut() {
    if (!el.skipCert.checked) return;
    f.confirm({
      title: 'Skip certificate checks?',
      message: 'Without certificate checks anyone between you and the server can read your password and your mail. '
        + 'Choose this only for a server you run yourself.',
      confirmText: 'Skip checks', cancelText: 'Keep checks on', danger: true,
    }).then(function (yes) { if (!yes) el.skipCert.checked = false; });
  }

  function payload() {
    var address = el.email.value.trim();
    var gmail = isGmailAddress(address) || el.gmailHelp.style.display !== 'none';
    var body = {
      email: address,
      // Most servers log in with the address; some give a user name of their own.
      username: el.imapLogin.value.trim() || address,
      password: el.password.value,
      label: el.label.value.trim(),
      account_type: gmail ? 'gmail' : 'imap',
      host: el.imapHost.value.trim(),
      port: Number(el.imapPort.value) || 993,
      ssl: el.imapSecurity.value === 'starttls' ? 0 : 1,
      validate_cert: el.skipCert.checked ? 0 : 1,
      smtp_host: el.smtpHost.value.trim(),
      smtp_port: Number(el.smtpPort.value) || 465,
      smtp_ssl: 1, // sending always uses TLS; the port decides implicit or STARTTLS (shown under the port)
    };
    if (el.smtpUser.value.trim()) body.smtp_username = el.smtpUser.value.trim();
    if (el.smtpPassword.value) body.smtp_password = el.smtpPassword.value;
    return body;
  }

  /** Sets the status line and brings it into view: it sits below the fields, often out of sight. */
  function setStatus(kind, text) {
    f.setStatus(el.status, kind, text);
    if (text && typeof el.status.scrollIntoView === 'function') el.status.scrollIntoView({ block: 'nearest' });
  }

  /**
   * Says what is wrong; a field the text names gets the keys first, so what is
   * typed next lands there and not in the field left behind (the status then
   * scrolls back into sight).
   */
  function refuse(text, field) {
    if (field) field.focus();
    setStatus('error', text);
  }

  function onSubmit(event) {
    event.preventDefault();
    if (busy) return;
    if (el.email.value.trim() === '') return refuse('Enter your email address.', el.email);
    if (el.password.value === '') return refuse('Password or App Password is required.', el.password);
    busy = true;
    el.submit.disabled = true;
    setStatus('busy', 'Connecting to your mail server…');
    discover().then(function () {
      if (!el.imapHost.value.trim() && !isGmailAddress(el.email.value)) {
        showDetails(true);
        var missing = new Error('Enter the incoming mail server.');
        missing.field = el.imapHost;
        throw missing;
      }
      return f.api('save_account', { body: payload() });
    }).then(function (r) {
      setStatus('success', r.message);
      el.password.value = '';
      el.smtpPassword.value = '';
      if (typeof client.reloadAccounts === 'function') client.reloadAccounts();
      window.dispatchEvent(new CustomEvent('pelago:accounts-changed', { detail: { id: r.data && r.data.id } }));
      f.toast(r.message, 'success');
      // Done: the toast says so, and the emptied form left open only invites a second, failing try.
      close();
    }, function (e) {
      refuse(e.message, e.field);
    }).then(function () {
      busy = false;
      el.submit.disabled = false;
    });
  }

  function reset() {
    el.form.reset();
    discoveredFor = '';
    el.imapPort.value = 993;
    el.smtpPort.value = 465;
    el.imapSecurity.value = 'ssl';
    el.discoveryStatus.textContent = '';
    el.summary.style.display = 'none';
    el.sumImapHost.textContent = '—';
    el.sumSmtpHost.textContent = '—';
    setGmailHelp(false);
    showDetails(false);
    f.setStatus(el.status, '', '');
  }

  function openAccountWizard() {
    if (!el.modal) return;
    reset();
    el.modal.style.display = 'flex';
    el.email.focus();
  }

  function close() { el.modal.style.display = 'none'; }

  function wire() {
    el.modal = byId('mail-settings-modal');
    if (!el.modal) return;
    el.form = byId('form-connect-imap');
    el.email = byId('imap-username');
    el.gmailHelp = byId('modal-gmail-helper');
    el.password = byId('imap-password');
    el.passwordLabel = byId('lbl-imap-password');
    el.label = byId('imap-label');
    el.discoveryStatus = byId('imap-discovery-status');
    el.toggle = byId('btn-toggle-modal-server-details');
    el.summary = byId('modal-server-summary');
    el.sumImapHost = byId('modal-summary-imap-host');
    el.sumSmtpHost = byId('modal-summary-smtp-host');
    el.sumImapNote = byId('modal-summary-imap-note');
    el.sumSmtpNote = byId('modal-summary-smtp-note');
    el.details = byId('modal-server-details');
    el.imapHost = byId('imap-host');
    el.imapPort = byId('imap-port');
    el.imapSecurity = byId('imap-security');
    el.smtpHost = byId('smtp-host');
    el.smtpPort = byId('smtp-port');
    el.imapLogin = byId('imap-login');
    el.smtpUser = byId('smtp-username');
    el.smtpPassword = byId('smtp-password');
    el.skipCert = byId('imap-skip-cert-check');
    el.status = byId('imap-settings-status');
    el.submit = byId('btn-submit-imap');

    el.email.addEventListener('blur', discover);
    el.email.addEventListener('input', function () { setGmailHelp(isGmailAddress(el.email.value)); });
    el.toggle.addEventListener('click', function () { showDetails(el.details.style.display === 'none'); });
    [el.imapHost, el.imapPort, el.smtpHost, el.smtpPort].forEach(function (n) { n.addEventListener('input', renderSummary); });
    el.imapSecurity.addEventListener('change', function () {
      el.imapPort.value = el.imapSecurity.value === 'starttls' ? 143 : 993;
      renderSummary();
    });
    el.imapPort.addEventListener('change', function () { el.imapSecurity.value = imapSecurityOf(el.imapPort.value); renderSummary(); });
    el.skipCert.addEventListener('change', onCertOptOut);
    el.form.addEventListener('submit', onSubmit);
    byId('btn-close-mail-settings').addEventListener('click', close);
    var rail = byId('rail-btn-add-account');
    if (rail) rail.addEventListener('click', openAccountWizard);
  }

  client.openAccountWizard = openAccountWizard;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else wire();
})();
