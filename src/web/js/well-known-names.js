/* Names of well-known sites, as Link Protection compares them: the name
 * under the top-level domain, in lower case. These are the sites mail most
 * often imitates: mail, cloud and social accounts, shops and payment
 * services, banks and card issuers, parcel services, tax and public offices.
 * A link whose text writes one of them with marks or look-alike letters of
 * its own script ("pạypal.com", "mıcrosoft.com") is cautioned: only the
 * punycode the dialog shows tells such a name from the one it imitates.
 * Names a real site writes with marks of its own, words of other languages
 * that read as one with their marks taken off, and two letters stay out.
 * Publishes window.PelagoWellKnownNames.
 */
(function (root) {
  'use strict';
  root.PelagoWellKnownNames = [
    // mail, cloud, search, office
    'google', 'gmail', 'youtube', 'microsoft', 'office', 'office365', 'microsoftonline', 'outlook', 'hotmail', 'live', 'msn',
    'onedrive', 'sharepoint', 'skype', 'bing', 'apple', 'icloud', 'itunes', 'yahoo', 'aol', 'protonmail', 'proton', 'zoho',
    'gmx', 'yandex', 'dropbox', 'box', 'wetransfer', 'docusign', 'adobe', 'zoom', 'webex', 'slack', 'teams',
    'github', 'gitlab', 'bitbucket', 'atlassian', 'salesforce', 'intuit', 'quickbooks', 'turbotax', 'godaddy', 'namecheap',
    'cloudflare', 'wordpress', 'notion', 'canva', 'mailchimp', 'hubspot', 'shopify', 'squarespace', 'wix',
    // social and messaging
    'facebook', 'instagram', 'whatsapp', 'messenger', 'linkedin', 'twitter', 'tiktok', 'snapchat', 'pinterest', 'reddit',
    'telegram', 'discord', 'twitch', 'tumblr', 'quora', 'wechat', 'viber',
    // shops, travel, entertainment
    'amazon', 'ebay', 'walmart', 'target', 'costco', 'bestbuy', 'homedepot', 'lowes', 'ikea', 'etsy', 'alibaba', 'aliexpress',
    'temu', 'shein', 'zalando', 'otto', 'rakuten', 'mercadolibre', 'flipkart', 'booking', 'airbnb', 'expedia', 'tripadvisor',
    'uber', 'lyft', 'doordash', 'deliveroo', 'netflix', 'spotify', 'disneyplus', 'hulu', 'primevideo', 'steam',
    'steampowered', 'steamcommunity', 'epicgames', 'roblox', 'playstation', 'xbox', 'nintendo', 'ticketmaster',
    // payments and money
    'paypal', 'venmo', 'zelle', 'cashapp', 'stripe', 'square', 'klarna', 'afterpay', 'revolut', 'wise', 'transferwise',
    'westernunion', 'moneygram', 'payoneer', 'skrill', 'n26', 'monzo', 'starling', 'chime', 'coinbase', 'binance', 'kraken',
    'blockchain', 'metamask', 'crypto', 'bitpanda', 'gemini', 'robinhood', 'etrade', 'schwab', 'fidelity', 'vanguard',
    'visa', 'mastercard', 'americanexpress', 'amex', 'discover',
    // banks
    'chase', 'jpmorgan', 'bankofamerica', 'wellsfargo', 'citi', 'citibank', 'usbank', 'pnc', 'truist', 'capitalone',
    'tdbank', 'rbc', 'scotiabank', 'bmo', 'cibc', 'hsbc', 'barclays', 'lloyds', 'lloydsbank', 'natwest', 'rbs',
    'santander', 'halifax', 'nationwide', 'tsb', 'metrobank', 'bbva', 'caixabank', 'bankinter', 'ing', 'abnamro',
    'rabobank', 'deutsche-bank', 'commerzbank', 'sparkasse', 'postbank', 'dkb', 'comdirect', 'volksbank', 'raiffeisen',
    'ubs', 'credit-suisse', 'postfinance', 'bnpparibas', 'societegenerale', 'creditagricole', 'labanquepostale',
    'intesasanpaolo', 'unicredit', 'kbc', 'belfius', 'nordea', 'danskebank', 'swedbank', 'seb', 'handelsbanken', 'dnb',
    'pkobp', 'mbank', 'ipko', 'millennium', 'erstebank', 'otpbank', 'westpac', 'commbank', 'anz', 'nab', 'stgeorge',
    'icicibank', 'hdfcbank', 'sbi', 'axisbank', 'dbs', 'ocbc', 'uob', 'maybank', 'standardchartered', 'itau',
    'bradesco', 'nubank', 'banorte', 'banamex',
    // parcels and post
    'dhl', 'fedex', 'ups', 'usps', 'royalmail', 'parcelforce', 'dpd', 'gls', 'evri', 'postnl', 'laposte',
    'deutschepost', 'canadapost', 'auspost', 'correos', 'swisspost', 'posten', 'postnord', 'bpost', 'aramex',
    // tax, health and public offices
    'irs', 'ssa', 'medicare', 'hmrc', 'gov', 'dvla', 'nhs', 'cra-arc', 'ato', 'mygov', 'elster', 'impots', 'agenziaentrate',
  ];
})(window);
